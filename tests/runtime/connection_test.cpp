// The connection loop over real sockets: clients here send raw bytes, so the
// fixed answers are checked byte for byte and the connection's end is seen
// as the peer sees it.

#include "runtime/connection.hpp"

#include <gtest/gtest.h>
#include <netinet/tcp.h>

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
#include "support/test_server.hpp"

namespace pricelist::http {
namespace {

using namespace std::chrono_literals;
using testing::logCapture;
using testing::logMessage;
using testing::rawClient;
using testing::testServer;
using testing::withoutDate;

// A plain-text answer as the writer frames it, Date masked.
std::string textAnswer(std::string_view version, std::string_view status, std::string_view body,
                       std::string_view connection = "") {
  std::string a = std::string(version) + " " + std::string(status) + "\r\nDate: <date>\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\nContent-Type: text/plain; charset=utf-8\r\n";
  if (!connection.empty()) a += "Connection: " + std::string(connection) + "\r\n";
  return a + "\r\n" + std::string(body);
}

// The fixed block for a request that cannot be read.
std::string fixedBlock(std::string_view status, std::string_view body = "") {
  return "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
         std::string(body.empty() ? status : body);
}

const std::string socks11 = textAnswer("HTTP/1.1", "200 OK", "$5.00\n");
const std::string shoes11 = textAnswer("HTTP/1.1", "200 OK", "$50.00\n");
constexpr std::string_view getSocks = "GET /price?item=socks HTTP/1.1\r\nHost: x\r\n\r\n";
constexpr std::string_view getShoes = "GET /price?item=shoes HTTP/1.1\r\nHost: x\r\n\r\n";

// Whether the connection still serves: one more request gets its answer.
bool stillServes(rawClient& c) {
  c.send(getShoes);
  return withoutDate(c.readAnswer()) == shoes11;
}

// Sends `bytes` in pieces cut at `cuts`, pausing between them so that the
// server sees each piece on its own read.
void sendInPieces(rawClient& c, std::string_view bytes, const std::vector<std::size_t>& cuts) {
  std::size_t at = 0;
  for (std::size_t cut : cuts) {
    c.send(bytes.substr(at, cut - at));
    at = cut;
    std::this_thread::sleep_for(20ms);
  }
  c.send(bytes.substr(at));
}

// Grows the store until the list page is well past the 2048-byte buffer.
void fillStore(database& db) {
  for (int i = 0; i < 100; ++i) db.set("item-" + std::to_string(1000 + i), dollars{1.25f});
}

// A chunked body of `payload` bytes of "b", in chunks of at most 4096.
std::string chunkedBody(std::size_t payload) {
  std::string body;
  while (payload > 0) {
    std::size_t n = std::min<std::size_t>(payload, 4096);
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    body += size;
    body.append(n, 'b');
    body += "\r\n";
    payload -= n;
  }
  return body + "0\r\n\r\n";
}

// A request head for /price?item=socks whose request line and header fields
// hold exactly `bytes` bytes; `terminated` adds the final empty line.
std::string headOfSize(std::size_t bytes, bool terminated = true) {
  std::string head = "GET /price?item=socks HTTP/1.1\r\nHost: x\r\n";
  constexpr std::string_view name = "X-Fill: ";
  constexpr std::size_t fieldBytes = 8000 + name.size() + 2;
  while (bytes - head.size() > fieldBytes + 10) {
    head.append(name).append(8000, 'f').append("\r\n");
  }
  std::size_t lastValue = bytes - head.size() - name.size() - 2;
  head.append(name).append(lastValue, 'f').append("\r\n");
  if (terminated) head += "\r\n";
  return head;
}

// The kernel's view of the client side of the connection.
int tcpState(const rawClient& c) {
  tcp_info info{};
  socklen_t len = sizeof info;
  ::getsockopt(c.fd(), IPPROTO_TCP, TCP_INFO, &info, &len);
  return info.tcpi_state;
}

// Time from `from` until the server's full close resets the client (it
// left request bytes unread), or nothing when that takes longer than `limit`.
std::optional<std::chrono::milliseconds> resetAfter(const rawClient& c, std::chrono::steady_clock::time_point from,
                                                    std::chrono::milliseconds limit = 5s) {
  while (std::chrono::steady_clock::now() - from < limit) {
    if (tcpState(c) == TCP_CLOSE) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - from);
    }
    std::this_thread::sleep_for(2ms);
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Keep-alive and close

TEST(ConnectionPersistence, VersionAndConnectionFieldDecide) {
  struct row {
    const char* name;
    std::string request;
    std::string answer;
    bool staysOpen;
  };
  const row rows[] = {
      {"1.0 closes by default", "GET /price?item=socks HTTP/1.0\r\n\r\n",
       textAnswer("HTTP/1.0", "200 OK", "$5.00\n"), false},
      {"1.0 asked for keep-alive", "GET /price?item=socks HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       textAnswer("HTTP/1.0", "200 OK", "$5.00\n", "keep-alive"), true},
      {"1.0 keep-alive in any case, among tokens",
       "GET /price?item=socks HTTP/1.0\r\nConnection: foo, Keep-Alive\r\n\r\n",
       textAnswer("HTTP/1.0", "200 OK", "$5.00\n", "keep-alive"), true},
      {"1.1 stays open by default", std::string(getSocks), socks11, true},
      {"1.1 asked to close", "GET /price?item=socks HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       textAnswer("HTTP/1.1", "200 OK", "$5.00\n", "close"), false},
      {"1.1 close among tokens", "GET /price?item=socks HTTP/1.1\r\nHost: x\r\nConnection: keep-alive, CLOSE\r\n\r\n",
       textAnswer("HTTP/1.1", "200 OK", "$5.00\n", "close"), false},
      {"1.1 HEAD keeps its length", "HEAD /price?item=socks HTTP/1.1\r\nHost: x\r\n\r\n",
       socks11.substr(0, socks11.size() - 6), true},
  };
  testServer server;
  for (const auto& r : rows) {
    rawClient c(server.port());
    c.send(r.request);
    bool head = r.request.starts_with("HEAD");
    EXPECT_EQ(withoutDate(c.readAnswer(head)), r.answer) << r.name;
    if (r.staysOpen) {
      EXPECT_TRUE(stillServes(c)) << r.name;
    } else {
      EXPECT_TRUE(c.closedByPeer()) << r.name;
    }
  }
}

TEST(ConnectionPersistence, Http10KeepAliveWithLongPageIsCloseDelimited) {
  testServer server;
  fillStore(server.db());

  rawClient c(server.port());
  c.send("GET /list HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  std::string answer = c.readAnswer();  // no length: read to the close
  std::size_t headEnd = answer.find("\r\n\r\n");
  ASSERT_NE(headEnd, std::string::npos);
  EXPECT_EQ(withoutDate(answer.substr(0, headEnd + 4)),
            "HTTP/1.0 200 OK\r\nDate: <date>\r\nContent-Type: text/html; charset=utf-8\r\n\r\n");
  std::string body = answer.substr(headEnd + 4);
  EXPECT_GT(body.size(), bodyBufferBytes);
  EXPECT_NE(body.find("item-1000"), std::string::npos);
  EXPECT_NE(body.find("item-1099"), std::string::npos);
  EXPECT_TRUE(c.closedByPeer());

  // HEAD knows where its answer ends, so the connection stays.
  rawClient h(server.port());
  h.send("HEAD /list HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_EQ(withoutDate(h.readAnswer(true)),
            "HTTP/1.0 200 OK\r\nDate: <date>\r\nContent-Type: text/html; charset=utf-8\r\n"
            "Connection: keep-alive\r\n\r\n");
  h.send("GET /price?item=shoes HTTP/1.0\r\n\r\n");
  EXPECT_EQ(withoutDate(h.readAnswer()), textAnswer("HTTP/1.0", "200 OK", "$50.00\n"));
}

TEST(ConnectionPersistence, PeerLeavingEndsTheConnectionQuietly) {
  logCapture log;
  testServer server;
  {
    // Gone before the first byte: no answer at all.
    rawClient c(server.port());
    c.shutdownSend();
    EXPECT_EQ(c.readAll(), "");
  }
  {
    // A whole request, then the peer stops sending: answered, then closed.
    rawClient c(server.port());
    c.send(getSocks);
    c.shutdownSend();
    EXPECT_EQ(withoutDate(c.readAll()), socks11);
  }
  {
    // Reset part way through a head: dropped without an answer.
    rawClient c(server.port());
    c.send("GET /li");
    std::this_thread::sleep_for(20ms);
    linger reset{1, 0};
    ::setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  rawClient c(server.port());
  EXPECT_TRUE(stillServes(c));
  EXPECT_TRUE(log.lines().empty());
}

// ---------------------------------------------------------------------------
// Pipelining

TEST(ConnectionPipelining, RequestsInOneWriteAreAnsweredInOrder) {
  testServer server;
  fillStore(server.db());
  std::string requests = std::string(getSocks) +
                         "POST /create?item=hat&price=7 HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello" +
                         "GET /price?item=hat HTTP/1.1\r\nHost: x\r\n\r\n" +
                         // Chunked, so it leaves in several writes; its body is dropped
                         // when the first piece goes.
                         "POST /list HTTP/1.1\r\nHost: x\r\nContent-Length: 1024\r\n\r\n" + std::string(1024, 'b') +
                         "GET /nothere HTTP/1.1\r\nHost: x\r\n\r\n" + std::string(getShoes);
  rawClient c(server.port());
  c.send(requests);
  EXPECT_EQ(withoutDate(c.readAnswer()), socks11);
  EXPECT_EQ(withoutDate(c.readAnswer()), textAnswer("HTTP/1.1", "201 Created", "item: \"hat\", price: \"7\"\n"));
  EXPECT_EQ(withoutDate(c.readAnswer()), textAnswer("HTTP/1.1", "200 OK", "$7.00\n"));
  std::string list = c.readAnswer();
  EXPECT_NE(list.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
  EXPECT_TRUE(list.ends_with("\r\n0\r\n\r\n"));
  EXPECT_EQ(withoutDate(c.readAnswer()),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
            "Date: <date>\r\nContent-Length: 19\r\n\r\n404 page not found\n");
  EXPECT_EQ(withoutDate(c.readAnswer()), shoes11);
  EXPECT_TRUE(stillServes(c));
}

TEST(ConnectionPipelining, RequestsSplitAnywhereAreAnsweredInOrder) {
  testServer server;
  std::string requests = std::string(getSocks) + std::string(getShoes) + std::string(getSocks) + std::string(getShoes);
  // Cuts inside a request line, inside "\r\n\r\n", between requests, and
  // after the first 128 bytes that an idle connection reads.
  for (std::vector<std::size_t> cuts : {std::vector<std::size_t>{3, 20}, {getSocks.size() - 2},
                                        {getSocks.size(), getSocks.size() + 1}, {130, 131}}) {
    rawClient c(server.port());
    sendInPieces(c, requests, cuts);
    for (const std::string* expected : {&socks11, &shoes11, &socks11, &shoes11}) {
      EXPECT_EQ(withoutDate(c.readAnswer()), *expected) << cuts[0];
    }
  }
}

// ---------------------------------------------------------------------------
// Request bodies nobody reads

TEST(ConnectionBodies, SmallBodiesAreDroppedAndTheConnectionCarriesOn) {
  const std::string created = textAnswer("HTTP/1.1", "201 Created", "item: \"hat\", price: \"7\"\n");
  const std::string kib(1024, 'a');
  struct row {
    const char* name;
    std::string request;
    std::vector<std::size_t> cuts;
  };
  const std::string lengthHead = "POST /create?item=hat&price=7 HTTP/1.1\r\nHost: x\r\nContent-Length: 1024\r\n\r\n";
  const std::string chunkedHead =
      "POST /create?item=hat&price=7 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string chunked = chunkedHead + "5;note=1\r\nhello\r\n400\r\n" + kib + "\r\n0\r\nTrailer: t\r\n\r\n";
  const row rows[] = {
      {"1 KiB by length, one write", lengthHead + kib, {}},
      {"1 KiB by length, body later", lengthHead + kib, {lengthHead.size(), lengthHead.size() + 500}},
      {"chunked, one write", chunked, {}},
      {"chunked, split in sizes and trailer", chunked,
       {chunkedHead.size() + 1, chunkedHead.size() + 12, chunked.size() - 5}},
  };
  for (const auto& r : rows) {
    testServer server;
    rawClient c(server.port());
    sendInPieces(c, r.request + "GET /price?item=hat HTTP/1.1\r\nHost: x\r\n\r\n", r.cuts);
    EXPECT_EQ(withoutDate(c.readAnswer()), created) << r.name;
    EXPECT_EQ(withoutDate(c.readAnswer()), textAnswer("HTTP/1.1", "200 OK", "$7.00\n")) << r.name;
    EXPECT_TRUE(stillServes(c)) << r.name;
  }
}

TEST(ConnectionBodies, DroppingStopsAt256KiB) {
  struct row {
    const char* name;
    std::string framing;
    std::string body;
    bool kept;
  };
  const row rows[] = {
      {"length one under", "Content-Length: 262143", std::string(262143, 'b'), true},
      {"length at the limit", "Content-Length: 262144", std::string(262144, 'b'), false},
      {"chunked at the limit", "Transfer-Encoding: chunked", chunkedBody(262144), true},
      {"chunked one over", "Transfer-Encoding: chunked", chunkedBody(262145), false},
  };
  for (const auto& r : rows) {
    testServer server;
    rawClient c(server.port());
    std::string request = "POST /price?item=socks HTTP/1.1\r\nHost: x\r\n" + r.framing + "\r\n\r\n" + r.body;
    if (r.kept) request += getShoes;
    // Sent on its own thread: the server may stop reading part way.
    std::thread sender([&] { c.trySend(request); });
    EXPECT_EQ(withoutDate(c.readAnswer()), textAnswer("HTTP/1.1", "200 OK", "$5.00\n", r.kept ? "" : "close"))
        << r.name;
    if (r.kept) {
      EXPECT_EQ(withoutDate(c.readAnswer()), shoes11) << r.name;
    } else {
      EXPECT_TRUE(c.closedByPeer()) << r.name;
    }
    sender.join();
  }
}

TEST(ConnectionBodies, DeclaredMebibyteClosesAfterAGracePeriod) {
  testServer server;
  rawClient c(server.port());
  std::string request = "POST /create?item=hat&price=7 HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n" +
                        std::string(1048576, 'b');
  std::thread sender([&] { c.trySend(request); });
  EXPECT_EQ(withoutDate(c.readAnswer()),
            textAnswer("HTTP/1.1", "201 Created", "item: \"hat\", price: \"7\"\n", "close"));
  auto answered = std::chrono::steady_clock::now();
  // Half-closed at once: the answer is followed by the end of the stream...
  EXPECT_TRUE(c.closedByPeer());
  // ...while the full close, which resets because the body lies unread,
  // waits about half a second so that the answer is not lost to the reset.
  auto reset = resetAfter(c, answered);
  ASSERT_TRUE(reset.has_value());
  EXPECT_GE(*reset, 400ms);
  sender.join();
}

// ---------------------------------------------------------------------------
// Expect

TEST(ConnectionExpect, ContinueIsNeverSentAndTheConnectionCloses) {
  const std::string created = textAnswer("HTTP/1.1", "201 Created", "item: \"hat\", price: \"7\"\n", "close");
  struct row {
    const char* name;
    std::string head;
    std::string body;  // sent along with the head, as a client that stops waiting would
  };
  const std::string lengthHead =
      "POST /create?item=hat&price=7 HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 1024\r\n\r\n";
  const row rows[] = {
      {"waiting for 100", lengthHead, ""},
      {"body sent anyway", lengthHead, std::string(1024, 'b')},
      {"chunked, any case",
       "POST /create?item=hat&price=7 HTTP/1.1\r\nHost: x\r\nExpect: 100-Continue\r\n"
       "Transfer-Encoding: chunked\r\n\r\n",
       ""},
  };
  for (const auto& r : rows) {
    testServer server;
    rawClient c(server.port());
    c.send(r.head + r.body);
    std::string answer = c.readAnswer();
    EXPECT_EQ(answer.find("100 Continue"), std::string::npos) << r.name;
    EXPECT_EQ(withoutDate(answer), created) << r.name;
    EXPECT_TRUE(c.closedByPeer()) << r.name;
    EXPECT_TRUE(server.db().lookup("hat").has_value()) << r.name;
  }
}

TEST(ConnectionExpect, ContinueWithoutBodyOrOverHttp10IsOrdinary) {
  testServer server;
  {
    rawClient c(server.port());
    c.send("GET /price?item=socks HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n\r\n");
    EXPECT_EQ(withoutDate(c.readAnswer()), socks11);
    EXPECT_TRUE(stillServes(c));
  }
  {
    // HTTP/1.0 has no interim answers; the body is dropped as any other.
    rawClient c(server.port());
    c.send("POST /price?item=socks HTTP/1.0\r\nConnection: keep-alive\r\nExpect: 100-continue\r\n"
           "Content-Length: 4\r\n\r\nbody");
    EXPECT_EQ(withoutDate(c.readAnswer()), textAnswer("HTTP/1.0", "200 OK", "$5.00\n", "keep-alive"));
    EXPECT_TRUE(stillServes(c));
  }
}

TEST(ConnectionExpect, OtherExpectationsFailWithoutRunningTheHandler) {
  testServer server;
  for (std::string_view version : {"HTTP/1.1", "HTTP/1.0"}) {
    rawClient c(server.port());
    c.send("POST /create?item=hat&price=7 " + std::string(version) +
           "\r\nHost: x\r\nExpect: foo\r\nContent-Length: 3\r\n\r\nabc");
    EXPECT_EQ(withoutDate(c.readAnswer()), std::string(version) +
                                               " 417 Expectation Failed\r\nConnection: close\r\nDate: <date>\r\n"
                                               "Content-Length: 0\r\n\r\n");
    EXPECT_TRUE(c.closedByPeer()) << version;
  }
  EXPECT_FALSE(server.db().lookup("hat").has_value());
}

// ---------------------------------------------------------------------------
// Requests that cannot be read

TEST(ConnectionRefusal, FixedBlocksByteForByte) {
  struct row {
    const char* name;
    std::string request;
    std::string block;
    bool halfClose = false;  // the peer stops sending after the request bytes
  };
  const std::string plain400 = fixedBlock("400 Bad Request");
  const row rows[] = {
      {"unsupported coding", "POST /create HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
       fixedBlock("501 Not Implemented", "Unsupported transfer encoding")},
      {"HTTP/2.0 request line", "GET /list HTTP/2.0\r\nHost: x\r\n\r\n",
       fixedBlock("505 HTTP Version Not Supported: unsupported protocol version")},
      {"HTTP/0.9 request line", "GET /list HTTP/0.9\r\n\r\n",
       fixedBlock("505 HTTP Version Not Supported: unsupported protocol version")},
      {"1.1 without Host", "GET /list HTTP/1.1\r\n\r\n", fixedBlock("400 Bad Request: missing required Host header")},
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
  testServer server;
  for (const auto& r : rows) {
    rawClient c(server.port());
    c.send(r.request);
    if (r.halfClose) c.shutdownSend();
    EXPECT_EQ(c.readAll(), r.block) << r.name;
    EXPECT_TRUE(c.closedByPeer()) << r.name;
  }
}

TEST(ConnectionRefusal, EarlierPipelinedAnswersGoOutFirst) {
  testServer server;
  rawClient c(server.port());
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
    c.send(headOfSize(maxHeadBytes + 1));
    EXPECT_EQ(c.readAll(), tooLarge);
  }
  {
    // Fields that never end: refused as soon as the limit cannot hold them,
    // then half-closed, and closed only after a grace period so that the
    // reset for the bytes still coming does not destroy the answer.
    rawClient c(server.port());
    c.send(headOfSize(maxHeadBytes + 2, false));
    std::thread sender([&] { c.trySend(std::string(65536, 'f')); });
    EXPECT_EQ(c.readAll(), tooLarge);
    auto answered = std::chrono::steady_clock::now();
    auto reset = resetAfter(c, answered);
    ASSERT_TRUE(reset.has_value());
    EXPECT_GE(*reset, 400ms);
    sender.join();
  }
  rawClient c(server.port());
  EXPECT_TRUE(stillServes(c));
}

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
      {"OPTIONS * with a body", "OPTIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'b'),
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: <date>\r\n\r\n", true},
      {"GET * over 1.1", "GET * HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n", false},
      {"GET * over 1.0", "GET * HTTP/1.0\r\n\r\n", "HTTP/1.0 400 Bad Request\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n",
       false},
      // The HTTP/2 connection preface is read as a request for "*".
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n", false},
  };
  testServer server;
  for (const auto& r : rows) {
    rawClient c(server.port());
    c.send(r.request);
    EXPECT_EQ(withoutDate(c.readAnswer()), r.answer) << r.name;
    if (r.staysOpen) {
      EXPECT_TRUE(stillServes(c)) << r.name;
    } else {
      EXPECT_TRUE(c.closedByPeer()) << r.name;
    }
  }
}

// ---------------------------------------------------------------------------
// Handler faults and the log

void faultyRoutes(router& r) {
  r.handle("/boom", [](responseWriter&, const request&) -> task {
    throw std::runtime_error("kaboom");
    co_return;
  });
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
    logCapture log;
    testServer server(2, faultyRoutes);
    rawClient bystander(server.port());
    bystander.send(getSocks);
    EXPECT_EQ(withoutDate(bystander.readAnswer()), socks11);

    rawClient c(server.port());
    c.send(std::string(getSocks) + "GET " + r.target + " HTTP/1.1\r\nHost: x\r\n\r\n" + std::string(getShoes));
    EXPECT_EQ(withoutDate(c.readAnswer()), socks11) << r.target;  // the answer before the fault still goes
    std::string rest = c.readAll();
    if (std::string_view(r.target) == "/boom-late") {
      // What left before the fault stays sent; the answer is never completed.
      EXPECT_TRUE(rest.starts_with("HTTP/1.1 200 OK\r\n")) << r.target;
      EXPECT_FALSE(rest.ends_with("0\r\n\r\n")) << r.target;
    } else {
      EXPECT_EQ(rest, "") << r.target;
    }
    EXPECT_TRUE(c.closedByPeer()) << r.target;

    auto lines = log.awaitLines(1);
    ASSERT_EQ(lines.size(), 1u) << r.target;
    std::string_view message = logMessage(lines[0]);
    std::string expected =
        "http: panic serving 127.0.0.1:" + std::to_string(c.localPort()) + ": " + r.what + "\n";
    EXPECT_TRUE(message.starts_with(expected)) << message;
    std::string_view trace = message.substr(std::min(expected.size(), message.size()));
    EXPECT_FALSE(trace.empty()) << r.target;
    EXPECT_LE(trace.size(), 65536u + 1) << r.target;
    EXPECT_TRUE(message.ends_with("\n")) << r.target;

    EXPECT_TRUE(stillServes(bystander)) << r.target;
    rawClient next(server.port());
    EXPECT_TRUE(stillServes(next)) << r.target;
  }
}

TEST(ConnectionLog, SemicolonInQueryWarnsOncePerRequest) {
  constexpr std::string_view warning =
      "http: URL query contains semicolon, which is no longer a supported separator; parts of the query may be "
      "stripped when parsed";
  struct row {
    const char* target;
    std::size_t warnings;
  };
  const row rows[] = {
      {"/price?item=socks;x", 1},
      {"/price?item=socks&a;b", 1},
      {"/nothere?a;b", 1},     // the not-found answer
      {"//price?item=a;b", 1},  // the redirect
      {"/price?item=a%3Bb", 0},
      {"/price;x?item=socks", 0},  // in the path, not the query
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
      EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    }
  }

  logCapture log;
  rawClient c(server.port());
  c.send("GET /price?item=socks;x HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(withoutDate(c.readAnswer()), textAnswer("HTTP/1.1", "404 Not Found", "no such item: \"\"\n"));
  EXPECT_EQ(log.lines().size(), 1u);
}

}  // namespace
}  // namespace pricelist::http
