// The connection loop over real sockets: clients here send raw bytes, so the
// fixed answers are checked byte for byte and the connection's end is seen
// as the peer sees it.

#include "runtime/connection.hpp"

#include <netinet/tcp.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "protocol/request_head.hpp"
#include "runtime/connection_wire.hpp"
#include "support/eventually.hpp"
#include "support/test_server.hpp"

namespace pricelist::runtime {
namespace {

using namespace http;

using namespace std::chrono_literals;
using testing::answerBody;
using testing::askOnce;
using testing::logCapture;
using testing::logMessage;
using testing::rawClient;
using testing::testServer;
using testing::withoutDate;
using namespace wire;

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
      {"1.1 close among tokens",
       "GET /price?item=socks HTTP/1.1\r\nHost: x\r\nConnection: keep-alive, CLOSE\r\n\r\n",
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

// A client that writes a long run of pipelined requests at once, as a
// loader does, then reads every answer: the bytes arrive in many reads, a
// request cut between two of them, while earlier answers are still going
// out. Every request is answered, in order.
TEST(ConnectionPersistence, ALongRunOfPipelinedRequestsIsAnsweredInOrder) {
  testServer server;
  rawClient c(server.port());
  std::string run;
  constexpr int requests = 1000;  // about 60 KiB: more than a read, more than a socket buffer's first grant
  for (int i = 0; i < requests; ++i) {
    run += "GET /create?item=i" + std::to_string(i) + "&price=" + std::to_string(i) +
           " HTTP/1.1\r\nHost: x\r\n\r\n";
  }
  std::thread sender([&] { c.trySend(run); });
  for (int i = 0; i < requests; ++i) {
    std::string expected = "item: \"i" + std::to_string(i) + "\", price: \"" + std::to_string(i) + "\"\n";
    ASSERT_EQ(answerBody(c.readAnswer()), expected) << "answer " << i;
  }
  sender.join();
  EXPECT_TRUE(stillServes(c));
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
    // Until the part is held.
    testing::eventually(
        [&] { return server.runtime().waitingForInput() > 0 || server.runtime().inputHeld() > 0; });
    linger reset{1, 0};
    ::setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  // Only once the service has dropped every one of them does the log tell.
  EXPECT_TRUE(testing::eventually([&] { return server.runtime().openConnections() == 0; }));
  rawClient c(server.port());
  EXPECT_TRUE(stillServes(c));
  EXPECT_TRUE(log.lines().empty());
}

// ---------------------------------------------------------------------------
// Pipelining

TEST(ConnectionPipelining, RequestsInOneWriteAreAnsweredInOrder) {
  testServer server;
  fillStore(server.db());
  std::string requests =
      std::string(getSocks) +
      "POST /create?item=hat&price=7 HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello" +
      "GET /price?item=hat HTTP/1.1\r\nHost: x\r\n\r\n" +
      // Chunked, so it leaves in several writes; its body is dropped
      // when the first piece goes.
      "POST /list HTTP/1.1\r\nHost: x\r\nContent-Length: 1024\r\n\r\n" + std::string(1024, 'b') +
      "GET /nothere HTTP/1.1\r\nHost: x\r\n\r\n" + std::string(getShoes);
  rawClient c(server.port());
  c.send(requests);
  EXPECT_EQ(withoutDate(c.readAnswer()), socks11);
  EXPECT_EQ(withoutDate(c.readAnswer()),
            textAnswer("HTTP/1.1", "201 Created", "item: \"hat\", price: \"7\"\n"));
  EXPECT_EQ(withoutDate(c.readAnswer()), textAnswer("HTTP/1.1", "200 OK", "$7.00\n"));
  std::string list = c.readAnswer();
  EXPECT_NE(list.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
  EXPECT_TRUE(list.ends_with("\r\n0\r\n\r\n"));
  EXPECT_EQ(withoutDate(c.readAnswer()),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: "
            "nosniff\r\n"
            "Date: <date>\r\nContent-Length: 19\r\n\r\n404 page not found\n");
  EXPECT_EQ(withoutDate(c.readAnswer()), shoes11);
  EXPECT_TRUE(stillServes(c));
}

// Many connections of one loop answered in the same turns, short answers
// and long ones mixed, some clients leaving before their answers went: each
// gets its own answers, whole and in order. Short answers go out from
// copies the loop shares between its connections, at times more of them out
// at once than it keeps memory for between bursts; a copy given back too soon
// or handed to two connections would show as another's bytes.
TEST(ConnectionPipelining, ConnectionsAnsweredTogetherEachGetTheirOwnAnswers) {
  constexpr int clients = 300;
  constexpr int perClient = 3;
  testServer server(1);
  // A page longer than a short answer, so that it goes out from its
  // request state.
  for (int i = 0; i < 20; ++i) server.db().set("item-" + std::to_string(i), dollars{1.25f});
  const std::string page = answerBody(askOnce(server.port(), "GET /list HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_GT(page.size(), 512u);
  // Each request asks for a name of its own, which its answer quotes.
  auto name = [](int c, int r) {
    std::string n = "c";
    n += std::to_string(c);
    n += 'r';
    n += std::to_string(r);
    return n;
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first burst" : "second burst, after the copies' memory went back");
    std::vector<std::unique_ptr<rawClient>> all;
    for (int c = 0; c < clients; ++c) all.push_back(std::make_unique<rawClient>(server.port()));
    for (int c = 0; c < clients; ++c) {
      std::string requests;
      for (int r = 0; r < perClient; ++r) {
        requests += "GET /price?item=" + name(c, r) + " HTTP/1.1\r\nHost: x\r\n\r\n";
        if (c % 10 == r) requests += "GET /list HTTP/1.1\r\nHost: x\r\n\r\n";
      }
      all[c]->send(requests);
      if (c % 7 == 3) all[c].reset();  // gone before its answers went
    }
    for (int c = 0; c < clients; ++c) {
      if (!all[c]) continue;
      for (int r = 0; r < perClient; ++r) {
        ASSERT_EQ(answerBody(all[c]->readAnswer()), "no such item: \"" + name(c, r) + "\"\n")
            << "client " << c << ", request " << r;
        if (c % 10 == r) {
          ASSERT_EQ(answerBody(all[c]->readAnswer()), page) << "client " << c;
        }
      }
    }
    all.clear();
    // The loop has seen every connection go, and given back the copies'
    // memory, before the next burst.
    ASSERT_TRUE(testing::eventually([&] { return server.runtime().openConnections() == 0; }));
    ASSERT_TRUE(testing::eventually([&] { return server.runtime().answerCopiesHeld() == 0; }));
  }
}

TEST(ConnectionPipelining, RequestsSplitAnywhereAreAnsweredInOrder) {
  testServer server;
  std::string requests =
      std::string(getSocks) + std::string(getShoes) + std::string(getSocks) + std::string(getShoes);
  // Cuts inside a request line, inside "\r\n\r\n", between requests, and
  // after the first 128 bytes that an idle connection reads.
  for (std::vector<std::size_t> cuts : {std::vector<std::size_t>{3, 20},
                                        {getSocks.size() - 2},
                                        {getSocks.size(), getSocks.size() + 1},
                                        {130, 131}}) {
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
  const std::string lengthHead =
      "POST /create?item=hat&price=7 HTTP/1.1\r\nHost: x\r\nContent-Length: 1024\r\n\r\n";
  const std::string chunkedHead =
      "POST /create?item=hat&price=7 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string chunked =
      chunkedHead + "5;note=1\r\nhello\r\n400\r\n" + kib + "\r\n0\r\nTrailer: t\r\n\r\n";
  const row rows[] = {
      {"1 KiB by length, one write", lengthHead + kib, {}},
      {"1 KiB by length, body later", lengthHead + kib, {lengthHead.size(), lengthHead.size() + 500}},
      {"chunked, one write", chunked, {}},
      {"chunked, split in sizes and trailer",
       chunked,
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
  std::string request =
      "POST /create?item=hat&price=7 HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n" +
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
      "POST /create?item=hat&price=7 HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: "
      "1024\r\n\r\n";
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
    c.send(
        "POST /price?item=socks HTTP/1.0\r\nConnection: keep-alive\r\nExpect: 100-continue\r\n"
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
    EXPECT_EQ(withoutDate(c.readAnswer()),
              std::string(version) +
                  " 417 Expectation Failed\r\nConnection: close\r\nDate: <date>\r\n"
                  "Content-Length: 0\r\n\r\n");
    EXPECT_TRUE(c.closedByPeer()) << version;
  }
  EXPECT_FALSE(server.db().lookup("hat").has_value());
}

}  // namespace
}  // namespace pricelist::runtime
