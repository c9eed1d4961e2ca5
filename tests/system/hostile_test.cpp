// Clients that misbehave on purpose, over real sockets to an in-process
// service: slow, vanishing, garbage-sending, oversized, idle by the thousand
// and never reading. Meanwhile a well-behaved client keeps asking, and must
// keep getting right answers quickly; afterwards the service must hold no
// descriptor and no memory that the hostile clients left behind.

#include <gtest/gtest.h>

#include "system/hostile_clients.hpp"

namespace pricelist::testing {
namespace {

using namespace std::chrono_literals;

TEST_F(HostileClients, HeadsSentOneByteAtATime) {
  const std::string head = "GET /price?item=socks HTTP/1.1\r\nHost: slow\r\n\r\n";
  std::vector<std::unique_ptr<rawClient>> slow;
  for (int i = 0; i < 32; ++i) slow.push_back(std::make_unique<rawClient>(port()));
  wellBehavedClient probe(port());
  for (std::size_t i = 0; i < head.size(); ++i) {
    for (auto& c : slow) c->send(head.substr(i, 1));
    // The pace of a slow sender, on purpose: each byte comes on its own,
    // long after the one before, while the probe keeps asking.
    std::this_thread::sleep_for(40ms);
  }
  for (auto& c : slow) {
    std::string a = c->readAnswer();
    EXPECT_EQ(answerStatus(a), 200) << a;
    EXPECT_EQ(answerBody(a), "$5.00\n");
  }
  probe.finish();
  probe.expectServedWell();
  slow.clear();
  expectRecovered();
}

TEST_F(HostileClients, ClientsVanishMidHeadMidBodyAndMidAnswer) {
  const std::string partialHead = "GET /price?item=shoes HTTP/1.1\r\nHost: gone\r\nAcc";
  const std::string lengthHead =
      "POST /create?item=gone&price=1 HTTP/1.1\r\nHost: gone\r\nContent-Length: 200000\r\n\r\n";
  const std::string chunkedHead =
      "POST /create?item=gone&price=2 HTTP/1.1\r\nHost: gone\r\nTransfer-Encoding: chunked\r\n\r\n4000\r\n";
  const std::string list = "GET /list HTTP/1.1\r\nHost: gone\r\n\r\n";
  for (int round = 0; round < 2; ++round) {
    wellBehavedClient probe(port());
    const auto until = clock::now() + hostileTime;
    onThreads(3, [&](int t) {
      for (int k = 0; k < 60 || clock::now() < until; ++k) {
        rawClient c(port());
        switch ((k + t) % 6) {
          case 0:  // mid-head, orderly close
            c.send(partialHead);
            c.close();
            break;
          case 1:  // mid-head, reset
            c.send(partialHead);
            c.reset();
            break;
          case 2:  // mid-body of a known length
            c.send(lengthHead + std::string(50000, 'x'));
            c.close();
            break;
          case 3:  // mid-chunk
            c.send(chunkedHead + std::string(2000, 'y'));
            c.reset();
            break;
          case 4:  // mid-answer, reset after its first bytes
            c.send(list);
            EXPECT_GE(c.readAtLeast(4096).size(), 4096u);
            c.reset();
            break;
          default:  // mid-answer, orderly close with most of the page unread
            c.send(list);
            EXPECT_GE(c.readAtLeast(65536).size(), 65536u);
            c.close();
            break;
        }
      }
    });
    probe.finish();
    probe.expectServedWell();
    expectRecovered();
    expectNoGrowthSinceLastRound();
  }
}

TEST_F(HostileClients, GarbageIsRefusedAndTheConnectionCloses) {
  std::mt19937 random(20240601);
  std::string noise(4096, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  struct garbage {
    const char* name;
    std::string bytes;
    int status;  // 0: any 4xx or 5xx
  };
  const std::vector<garbage> table = {
      {"TLS client hello", std::string("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03", 11), 400},
      {"NUL bytes", std::string(64, '\0') + "\r\n\r\n", 400},
      {"no version", "GET /\r\n\r\n", 400},
      {"unknown major version", "GET / HTTP/9.1\r\nHost: a\r\n\r\n", 505},
      {"space before colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", 400},
      {"control byte in a value", "GET / HTTP/1.1\r\nHost: a\r\nX: \x01\r\n\r\n", 400},
      {"bare CRs", "GET / HTTP/1.1\rHost: a\r\r\n\r\n", 400},
      {"bad escape in the target", "GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"chunked body that is not",
       "POST /create HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 0},
      {"random bytes", noise, 0},
      {"random bytes after a good request", "GET /price?item=shoes HTTP/1.1\r\nHost: a\r\n\r\n" + noise, 0},
  };
  wellBehavedClient probe(port());
  const auto until = clock::now() + hostileTime;
  onThreads(4, [&](int t) {
    for (int k = 0; k < 10 || clock::now() < until; ++k) {
      for (const garbage& g : table) {
        rawClient c(port());
        if (!c.trySend(g.bytes)) continue;  // refused before it was all sent
        c.shutdownSend();
        std::string answer = c.readAll();
        if (g.bytes.starts_with("GET /price")) {
          // The good request is answered first; the garbage after it gets its own refusal.
          std::size_t second = answer.find("HTTP/1.1 ", 1);
          EXPECT_EQ(answerStatus(answer), 200) << g.name;
          ASSERT_NE(second, std::string::npos) << g.name;
          answer.erase(0, second);
        }
        int status = answerStatus(answer);
        if (g.status != 0) {
          EXPECT_EQ(status, g.status) << g.name << " (thread " << t << ")\n" << answer;
        } else {
          EXPECT_TRUE(status >= 400 && status < 600) << g.name << "\n" << answer;
        }
        EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << g.name << "\n" << answer;
      }
    }
  });
  probe.finish();
  probe.expectServedWell();
  expectRecovered();
}

// A request hidden in a chunked body by line ends that only we took for the
// end of a chunk line. Whatever a front end made of these bytes, we must not
// run the hidden request: one answer, which says the connection closes, and
// nothing read after it.
TEST_F(HostileClients, ChunkLinesEndOnlyAtCrlfSoNoRequestHidesInABody) {
  const std::string head = "POST /price HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  const auto hidden = [](int i) {
    return "GET /create?item=smug" + std::to_string(i) + "&price=1 HTTP/1.1\r\nHost: t\r\n\r\n";
  };
  const auto hex = [](std::size_t n) {
    char text[20];
    std::snprintf(text, sizeof text, "%zx", n);
    return std::string(text);
  };
  // A reader that ends chunk lines only at CRLF takes the first as one chunk
  // whose size line runs over the LF and the a's, and whose data is the
  // last chunk and the hidden request: one request in all.
  const auto sizeLineOverLf = [&](int i) {
    const std::size_t n = 5 + hidden(i).size();
    return hex(n) + ";\n" + std::string(n, 'a') + "\r\n0\r\n\r\n" + hidden(i) + "\r\n0\r\n\r\n";
  };
  const std::vector<std::string> attacks = {
      sizeLineOverLf(0),
      "5\nhello\r\n0\r\n\r\n" + hidden(1),      // bare LF after the size
      "5\r\nhello\n0\r\n\r\n" + hidden(2),      // after the data
      "0\n\r\n" + hidden(3),                    // after the last chunk
      "0\r\nX: y\n\r\n" + hidden(4),            // after a trailer
      "5;\r\nhello\r\n0\r\n\r\n" + hidden(5),   // an extension without a name
      "5\r\nhello\r\n0\r\n\r\r\n" + hidden(6),  // a bare CR ending the trailers
  };
  for (std::size_t i = 0; i < attacks.size(); ++i) {
    SCOPED_TRACE("attack " + std::to_string(i));
    rawClient c(port());
    c.send(head + attacks[i]);
    const std::string got = c.readAll();
    EXPECT_NE(answerStatus(got), 0) << got;
    EXPECT_EQ(got.find("HTTP/1.1 ", 1), std::string::npos) << "more than one answer:\n" << got;
    EXPECT_NE(got.substr(0, got.find("\r\n\r\n") + 2).find("\r\nConnection: close\r\n"), std::string::npos)
        << got;
    EXPECT_TRUE(c.closedByPeer());
  }
  for (std::size_t i = 0; i < attacks.size(); ++i) {
    const std::string item = "smug" + std::to_string(i);
    EXPECT_FALSE(server_->db().lookup(item).has_value()) << item;
    std::string a = askOnce(port(), "GET /price?item=" + item + " HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(answerStatus(a), 404) << a;
  }
  expectRecovered();
}

// A client that half-closes before its body ends can never complete it, so
// the server closes after answering: an HTTP/1.1 answer says so, and an
// HTTP/1.0 one no longer promises keep-alive.
TEST_F(HostileClients, BodiesCutShortByAHalfCloseEndWithConnectionClose) {
  const std::string socks =
      "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 6\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n";
  struct row {
    const char* name;
    std::string bytes;
    std::string answer;
  };
  const row rows[] = {
      {"length body", "POST /price?item=socks HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc",
       socks + "Connection: close\r\n\r\n$5.00\n"},
      {"length body, not a byte of it",
       "POST /price?item=socks HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n",
       socks + "Connection: close\r\n\r\n$5.00\n"},
      {"chunked, mid chunk data",
       "POST /price?item=socks HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\na\r\nabc",
       socks + "Connection: close\r\n\r\n$5.00\n"},
      {"chunked, mid size line",
       "POST /price?item=socks HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n1",
       socks + "Connection: close\r\n\r\n$5.00\n"},
      {"chunked, before the last chunk's end",
       "POST /price?item=socks HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n",
       socks + "Connection: close\r\n\r\n$5.00\n"},
      {"HTTP/1.0 keep-alive",
       "POST /price?item=socks HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 10\r\n\r\nabc",
       "HTTP/1.0 200 OK\r\nDate: <date>\r\nContent-Length: 6\r\nContent-Type: text/plain; "
       "charset=utf-8\r\n\r\n"
       "$5.00\n"},
  };
  for (const auto& r : rows) {
    rawClient c(port());
    c.send(r.bytes);
    c.shutdownSend();
    EXPECT_EQ(withoutDate(c.readAnswer()), r.answer) << r.name;
    EXPECT_TRUE(c.closedByPeer()) << r.name;
  }
  // A finished body still leaves the connection open.
  rawClient c(port());
  c.send("POST /price?item=socks HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc");
  c.shutdownSend();
  EXPECT_EQ(withoutDate(c.readAnswer()), socks + "\r\n$5.00\n");
  c.close();
  expectRecovered();
}

}  // namespace
}  // namespace pricelist::testing
