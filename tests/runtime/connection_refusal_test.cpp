// Requests a connection cannot read, and handler faults, over real sockets:
// the fixed answers byte for byte, what goes out before them, how the
// connection ends as the peer sees it, and the log lines.

#include <netinet/tcp.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "protocol/request_head.hpp"
#include "runtime/connection.hpp"
#include "runtime/connection_wire.hpp"
#include "support/test_server.hpp"

namespace pricelist::runtime {
namespace {

using namespace http;

using namespace std::chrono_literals;
using testing::logCapture;
using testing::logMessage;
using testing::rawClient;
using testing::testServer;
using testing::withoutDate;
using namespace wire;

// ---------------------------------------------------------------------------
// Requests that cannot be read

TEST(ConnectionRefusal, FixedBlocksByteForByte) {
  // One refused request and the exact bytes the peer must read before the connection ends. The
  // name only labels a failed row.
  struct row {
    const char* name;
    std::string request;
    std::string block;
    bool halfClose = false;  // the peer stops sending after the request bytes
  };
  // Shared by the rows whose refusal gives no detail after the status, whether the head is
  // malformed or cut short by a half-close.
  const std::string plain400 = fixedBlock("400 Bad Request");
  const row rows[] = {
      {"unsupported coding", "POST /create HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
       fixedBlock("501 Not Implemented", "Unsupported transfer encoding")},
      {"HTTP/2.0 request line", "GET /list HTTP/2.0\r\nHost: x\r\n\r\n",
       fixedBlock("505 HTTP Version Not Supported: unsupported protocol version")},
      {"HTTP/0.9 request line", "GET /list HTTP/0.9\r\n\r\n",
       fixedBlock("505 HTTP Version Not Supported: unsupported protocol version")},
      {"1.1 without Host", "GET /list HTTP/1.1\r\n\r\n",
       fixedBlock("400 Bad Request: missing required Host header")},
      {"malformed Host", "GET /list HTTP/1.1\r\nHost: a/b\r\n\r\n",
       fixedBlock("400 Bad Request: malformed Host header")},
      {"invalid header name", "GET /list HTTP/1.1\r\nHost: x\r\nBad Name: y\r\n\r\n",
       fixedBlock("400 Bad Request: invalid header name")},
      {"invalid header value", std::string("GET /list HTTP/1.1\r\nHost: x\r\nX-Y: a\x01z\r\n\r\n"),
       fixedBlock("400 Bad Request: invalid header value")},
      {"garbage request line", "garbage\r\n\r\n", plain400},
      {"target without a slash", "GET list HTTP/1.1\r\nHost: x\r\n\r\n", plain400},
      {"bad escape in the path", "GET /li%zzst HTTP/1.1\r\nHost: x\r\n\r\n", plain400},
      {"half a head, then half-close", "GET /list HTTP/1.1\r\nHost: x\r\n", plain400, true},
      {"half a request line, then half-close", "GET /li", plain400, true},
  };
  // One server takes all the rows, so a refusal that harmed it would show in the rows after it.
  // Each row opens its own connection because a refusal ends the one it came on.
  testServer server;
  for (const auto& r : rows) {
    rawClient c(server.port());
    c.send(r.request);
    // These heads lack their final blank line. Without the end of input the connection could still
    // expect more bytes, and the refusal being tested would not come.
    if (r.halfClose) c.shutdownSend();
    // Reading to the end of the stream also catches anything sent after the block. The bytes are
    // compared without withoutDate, so a Date field in a fixed block would fail the row.
    EXPECT_EQ(c.readAll(), r.block) << r.name;
    EXPECT_TRUE(c.closedByPeer()) << r.name;
  }
}

TEST(ConnectionRefusal, EarlierPipelinedAnswersGoOutFirst) {
  testServer server;
  rawClient c(server.port());
  // Both requests go in one send, so the unreadable one can already be waiting while the first is
  // answered. Its refusal must neither overtake nor replace that answer.
  c.send(std::string(getSocks) + "GET /list HTTP/2.0\r\nHost: x\r\n\r\n");
  EXPECT_EQ(withoutDate(c.readAll()),
            socks11 + fixedBlock("505 HTTP Version Not Supported: unsupported protocol version"));
}

TEST(ConnectionRefusal, HeadSizeLimit) {
  testServer server;
  {
    // Request line and fields of exactly the limit: served.
    rawClient c(server.port());
    c.send(headOfSize(maxHeadBytes));
    EXPECT_EQ(withoutDate(c.readAnswer()), socks11);
    EXPECT_TRUE(stillServes(c));
  }
  const std::string tooLarge = fixedBlock("431 Request Header Fields Too Large");
  {
    // One byte more, the whole head in hand.
    rawClient c(server.port());
    // This head is complete, unlike the endless one below, so its size alone is the reason for the
    // refusal.
    c.send(headOfSize(maxHeadBytes + 1));
    EXPECT_EQ(c.readAll(), tooLarge);
  }
  {
    // Fields that never end: refused as soon as the limit cannot hold them,
    // then half-closed, and closed only after a grace period so that the
    // reset for the bytes still coming does not destroy the answer.
    rawClient c(server.port());
    c.send(headOfSize(maxHeadBytes + 2, false));
    // Sending runs on its own thread so that the refusal can be read while these 65536 bytes are
    // still on their way.
    std::thread sender([&] { c.trySend(std::string(65536, 'f')); });
    EXPECT_EQ(c.readAll(), tooLarge);
    // The clock starts once readAll has seen the end of the stream, so the wait measured is the
    // one between the half-close and the full close.
    auto answered = std::chrono::steady_clock::now();
    auto reset = resetAfter(c, answered);
    ASSERT_TRUE(reset.has_value());
    EXPECT_GE(*reset, 400ms);
    // The thread uses c by reference, so it must finish before the block ends and destroys c.
    sender.join();
  }
  rawClient c(server.port());
  EXPECT_TRUE(stillServes(c));
}

// A target of "*" names no path: OPTIONS gets an empty 200 and keeps the connection, while other
// methods get a 400 that ends it. Unlike the fixed blocks, these answers carry a Date, and the 400
// repeats version 1.0 to a 1.0 client.
TEST(ConnectionRefusal, StarTarget) {
  struct row {
    const char* name;
    std::string request;
    std::string answer;
    bool staysOpen;
  };
  const row rows[] = {
      {"OPTIONS *", "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: <date>\r\n\r\n", true},
      {"OPTIONS * with a body",
       "OPTIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'b'),
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: <date>\r\n\r\n", true},
      {"GET * over 1.1", "GET * HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n", false},
      {"GET * over 1.0", "GET * HTTP/1.0\r\n\r\n",
       "HTTP/1.0 400 Bad Request\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n", false},
      // The HTTP/2 connection preface is read as a request for "*".
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n", false},
  };
  testServer server;
  for (const auto& r : rows) {
    rawClient c(server.port());
    c.send(r.request);
    // Only one answer is read here, since reading to the end would not finish on a connection that
    // stays open.
    EXPECT_EQ(withoutDate(c.readAnswer()), r.answer) << r.name;
    if (r.staysOpen) {
      // For the row with a body this also shows that its 100 bytes were consumed. Left in the
      // stream, they would be taken for the start of the next request.
      EXPECT_TRUE(stillServes(c)) << r.name;
    } else {
      EXPECT_TRUE(c.closedByPeer()) << r.name;
    }
  }
}

// ---------------------------------------------------------------------------
// Handler faults and the log

void faultyRoutes(router& r) {
  // The co_return is never reached, but it makes the lambda a coroutine, so the exception is
  // raised inside the task. Without it the lambda would be a plain function that throws from the
  // call itself.
  r.handle("/boom", [](responseWriter&, const request&) -> task {
    throw std::runtime_error("kaboom");
    co_return;
  });
  // An int has no what() to report, so this covers the fallback text "unknown exception" in the
  // log.
  r.handle("/boom-other", [](responseWriter&, const request&) -> task {
    throw 42;
    co_return;
  });
  r.handle("/boom-late", [](responseWriter& w, const request&) -> task {
    co_await w.write(std::string(3000, 'x'));  // past the buffer: headers and a chunk leave
    throw std::runtime_error("late");
  });
}

TEST(ConnectionFaults, HandlerFaultIsLoggedAndEndsOnlyItsConnection) {
  struct row {
    const char* target;
    const char* what;
  };
  const row rows[] = {{"/boom", "kaboom"}, {"/boom-other", "unknown exception"}, {"/boom-late", "late"}};
  for (const auto& r : rows) {
    // A new capture for each row keeps the count of lines to this fault. It is declared before the
    // server, so it is destroyed after it.
    logCapture log;
    testServer server(2, faultyRoutes);
    // This connection is served before the fault and left open, to show later that a fault on
    // another connection does not end it.
    rawClient bystander(server.port());
    bystander.send(getSocks);
    EXPECT_EQ(withoutDate(bystander.readAnswer()), socks11);

    rawClient c(server.port());
    // Three requests are pipelined: a good one, the faulty one and another good one. The last must
    // get no answer, because the fault ends the connection before its turn.
    c.send(std::string(getSocks) + "GET " + r.target + " HTTP/1.1\r\nHost: x\r\n\r\n" +
           std::string(getShoes));
    EXPECT_EQ(withoutDate(c.readAnswer()), socks11) << r.target;  // the answer before the fault still goes
    std::string rest = c.readAll();
    if (std::string_view(r.target) == "/boom-late") {
      // What left before the fault stays sent; the answer is never completed.
      EXPECT_TRUE(rest.starts_with("HTTP/1.1 200 OK\r\n")) << r.target;
      // A chunked body ends with a zero-length chunk. Its absence tells the client that the answer
      // was cut short, so a truncated body cannot pass for a whole one.
      EXPECT_FALSE(rest.ends_with("0\r\n\r\n")) << r.target;
    } else {
      // A fault before anything was sent produces no error answer, only the close. An answer to
      // the third request would show up here too.
      EXPECT_EQ(rest, "") << r.target;
    }
    EXPECT_TRUE(c.closedByPeer()) << r.target;

    auto lines = log.awaitLines(1);
    ASSERT_EQ(lines.size(), 1u) << r.target;
    std::string_view message = logMessage(lines[0]);
    // The address logged is the client's end of the connection, hence c.localPort() and not the
    // server's port.
    std::string expected =
        "http: panic serving 127.0.0.1:" + std::to_string(c.localPort()) + ": " + r.what + "\n";
    EXPECT_TRUE(message.starts_with(expected)) << message;
    // The start is clamped because substr throws when it lies past the end, and a failed EXPECT
    // above does not stop the test.
    std::string_view trace = message.substr(std::min(expected.size(), message.size()));
    EXPECT_FALSE(trace.empty()) << r.target;
    // The trace may hold up to 65536 bytes, and the extra one is the newline that ends the
    // message.
    EXPECT_LE(trace.size(), 65536u + 1) << r.target;
    EXPECT_TRUE(message.ends_with("\n")) << r.target;

    EXPECT_TRUE(stillServes(bystander)) << r.target;
    rawClient next(server.port());
    EXPECT_TRUE(stillServes(next)) << r.target;
  }
}

TEST(ConnectionLog, SemicolonInQueryWarnsOncePerRequest) {
  constexpr std::string_view warning =
      "http: URL query contains semicolon, which is no longer a supported separator; parts of the query may "
      "be "
      "stripped when parsed";
  struct row {
    const char* target;
    std::size_t warnings;
  };
  // Only a raw semicolon after the "?" counts. The escaped %3B gives no warning, and the warning
  // does not depend on which answer the request gets.
  const row rows[] = {
      {"/price?item=socks;x", 1}, {"/price?item=socks&a;b", 1}, {"/nothere?a;b", 1},  // the not-found answer
      {"//price?item=a;b", 1},                                                        // the redirect
      {"/price?item=a%3Bb", 0},   {"/price;x?item=socks", 0},  // in the path, not the query
  };
  testServer server;
  for (const auto& r : rows) {
    logCapture log;
    rawClient c(server.port());
    c.send("GET " + std::string(r.target) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    c.readAnswer();  // the warning is written before the answer leaves
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), r.warnings) << r.target;
    for (const auto& line : lines) {
      EXPECT_TRUE(logMessage(line).starts_with(warning)) << line;
      // The first newline must also be the last character, so each warning is a single line.
      EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    }
  }

  logCapture log;
  rawClient c(server.port());
  c.send("GET /price?item=socks;x HTTP/1.1\r\nHost: x\r\n\r\n");
  // The part "item=socks;x" is dropped whole because it holds a semicolon, not cut to
  // "item=socks". The handler therefore finds no item and names an empty one in its 404.
  EXPECT_EQ(withoutDate(c.readAnswer()), textAnswer("HTTP/1.1", "404 Not Found", "no such item: \"\"\n"));
  EXPECT_EQ(log.lines().size(), 1u);
}

}  // namespace
}  // namespace pricelist::runtime
