// Clients that misbehave on purpose, over real sockets to an in-process
// service: slow, vanishing, garbage-sending, oversized, idle by the thousand
// and never reading. Meanwhile a well-behaved client keeps asking, and must
// keep getting right answers quickly; afterwards the service must hold no
// descriptor and no memory that the hostile clients left behind.

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/process_stats.hpp"
#include "support/test_server.hpp"

namespace pricelist::testing {
namespace {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

// Enough entries that the list page runs to several MB, far beyond what
// socket buffers hold, so a client that does not read stalls its writer.
constexpr int bigStoreItems = 40000;
constexpr std::size_t minListPageBytes = 3u << 20;
// How long a well-behaved request may take while hostile clients are about.
constexpr auto boundedWait = 2000ms;
// How long a wave of hostile clients lasts at least, so that the
// well-behaved client asks many times while it goes on.
constexpr auto hostileTime = 1500ms;
// A store this large puts 400 KB of amounts alone in each listing that
// copies them.
constexpr int stalledStoreItems = 100000;
constexpr int stalledListers = 200;
// What one client stalled in the middle of a list page may cost, whatever
// the store's size, and what the service may add for all of them together
// (pools and caches that grow with the first few hundred connections).
constexpr std::size_t stalledListerKiB = 64;
constexpr std::size_t stalledSlackKiB = 8 * 1024;
// Memory that may stay with the process after hostile clients left, in KiB.
constexpr std::size_t residentMarginKiB = 64 * 1024;
// Growth allowed between two identical rounds of hostile clients: pools and
// the allocator are warm after the first, so a leak per connection shows.
constexpr std::size_t roundGrowthKiB = 16 * 1024;

std::string itemName(int i) {
  std::string n = "item-" + std::to_string(i);
  n.resize(40, '.');
  return n;
}

// A client with manners, asking on fresh connections in a loop: for the
// seeded shoes, or it writes an amount and reads it back.
class wellBehavedClient {
 public:
  explicit wellBehavedClient(unsigned short port) : port_(port), thread_([this] { loop(); }) {}
  ~wellBehavedClient() { finish(); }

  void finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  // After finish(): every exchange was right and none took long.
  void expectServedWell() const {
    EXPECT_GE(answered_, 5) << "too few exchanges to tell; slowest took " << worst_.count() << " ms";
    EXPECT_EQ(failed_, 0) << "first failure: " << firstFailure_;
    EXPECT_LT(worst_, boundedWait) << "slowest exchange took " << worst_.count() << " ms";
  }

 private:
  void loop() {
    for (int i = 0; !stop_; ++i) {
      auto start = clock::now();
      std::string problem = exchange(i);
      auto took = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - start);
      worst_ = std::max(worst_, took);
      if (problem.empty()) {
        ++answered_;
      } else if (failed_++ == 0) {
        firstFailure_ = problem;
      }
      std::this_thread::sleep_for(10ms);
    }
  }

  std::string exchange(int i) {
    try {
      rawClient c(port_, boundedWait + 1000ms);
      if (i % 2 == 0) {
        c.send("GET /price?item=shoes HTTP/1.1\r\nHost: probe\r\n\r\n");
        std::string a = c.readAnswer();
        if (answerStatus(a) != 200 || answerBody(a) != "$50.00\n") return "shoes: " + a;
        return {};
      }
      std::string amount = std::to_string(i) + ".50";
      c.send("GET /create?item=probe&price=" + amount + " HTTP/1.1\r\nHost: probe\r\n\r\n");
      std::string created = c.readAnswer();
      if (answerStatus(created) != 201) return "create: " + created;
      c.send("GET /price?item=probe HTTP/1.1\r\nHost: probe\r\n\r\n");
      std::string a = c.readAnswer();
      if (answerStatus(a) != 200 || answerBody(a) != "$" + amount + "\n") return "read back: " + a;
      return {};
    } catch (const std::exception& e) {
      return e.what();
    }
  }

  unsigned short port_;
  std::atomic<bool> stop_{false};
  int answered_ = 0;
  int failed_ = 0;
  std::chrono::milliseconds worst_{0};
  std::string firstFailure_;
  std::thread thread_;
};

// Runs `work(t)` on `n` threads at once and waits for all.
template <typename work>
void onThreads(int n, work&& w) {
  std::vector<std::thread> threads;
  for (int t = 0; t < n; ++t) threads.emplace_back([&w, t] { w(t); });
  for (auto& t : threads) t.join();
}

// Sends `bytes` while watching for an answer, as a real client would: once
// the service answers (and stops reading), the rest is not pushed at it.
std::string sendUntilAnswered(rawClient& c, std::string_view bytes) {
  while (!bytes.empty()) {
    pollfd p{c.fd(), POLLIN | POLLOUT, 0};
    if (::poll(&p, 1, 5000) <= 0 || (p.revents & (POLLIN | POLLERR | POLLHUP)) != 0) break;
    ssize_t n = ::send(c.fd(), bytes.data(), std::min<std::size_t>(bytes.size(), 65536), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) break;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return c.readAll();
}

// Bytes that arrived at `c` and wait there unread.
std::size_t queuedBytes(const rawClient& c) {
  int n = 0;
  return ::ioctl(c.fd(), FIONREAD, &n) == 0 ? static_cast<std::size_t>(n) : 0;
}

// `head` (a request line and fields) grown with 1000-byte filler fields
// until it holds at least `bytes`; no empty line ends it.
std::string filledHead(std::string head, std::size_t bytes) {
  for (int i = 0; head.size() < bytes; ++i) {
    head += "X-Fill-" + std::to_string(i) + ": " + std::string(1000, 'f') + "\r\n";
  }
  return head;
}

// Every other client leaves with a reset, the rest with an orderly close;
// then none is left.
void leaveHalfAbruptly(std::vector<std::unique_ptr<rawClient>>& clients) {
  for (std::size_t i = 0; i < clients.size(); ++i) {
    if (i % 2) {
      clients[i]->reset();
    } else {
      clients[i]->close();
    }
  }
  clients.clear();
}

// Waits until every client has the start of an answer queued and no queue
// grew for a while: the service then waits on each of them. Returns the
// bytes queued at all clients together.
std::size_t awaitStalled(const std::vector<std::unique_ptr<rawClient>>& clients, std::chrono::milliseconds limit) {
  const auto until = clock::now() + limit;
  std::size_t last = 0;
  auto lastChange = clock::now();
  for (;;) {
    std::size_t total = 0;
    bool allStarted = true;
    for (const auto& c : clients) {
      std::size_t n = queuedBytes(*c);
      allStarted = allStarted && n > 0;
      total += n;
    }
    auto now = clock::now();
    if (total != last) {
      last = total;
      lastChange = now;
    }
    if ((allStarted && now - lastChange >= 300ms) || now >= until) return total;
    std::this_thread::sleep_for(20ms);
  }
}

class HostileClients : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { raiseDescriptorLimit(8192); }

  void SetUp() override {
    server_ = std::make_unique<testServer>(2);
    for (int i = 0; i < bigStoreItems; ++i) server_->db().set(itemName(i), dollars{static_cast<float>(i % 997) + 0.5f});
    // Once through every path the hostile clients take, so that pools,
    // timers and the allocator's arenas exist before the baseline is taken.
    rawClient c(port());
    c.send("GET /list HTTP/1.1\r\nHost: warm\r\n\r\n");
    std::string page = answerBody(c.readAnswer());
    ASSERT_GT(page.size(), minListPageBytes);
    ASSERT_EQ(page.substr(page.size() - 9), "</table>\n");
    wellBehavedClient warm(port());
    std::this_thread::sleep_for(100ms);
    warm.finish();
    c.close();
    rawClient huge(port());
    EXPECT_EQ(answerStatus(sendUntilAnswered(huge, "GET /" + std::string(maxHead, 'a'))), 431);
    huge.close();
    // The refusal above lingers for half a second before it closes.
    std::this_thread::sleep_for(700ms);
    baselineDescriptors_ = openDescriptors();
    baselineKiB_ = residentKiB();
  }

  unsigned short port() const { return server_->port(); }

  // The hostile clients are gone: their descriptors are closed, memory is
  // back within a margin, and the service still serves.
  void expectRecovered() {
    EXPECT_TRUE(server_->serving());
    EXPECT_EQ(descriptorsSettleTo(baselineDescriptors_, 10s), baselineDescriptors_);
    if (residentSizeMeaningful) {
      EXPECT_LT(residentKiB(), baselineKiB_ + residentMarginKiB) << "baseline " << baselineKiB_ << " KiB";
    }
    std::string a = exchangeOnce(port(), "GET /price?item=socks HTTP/1.0\r\n\r\n");
    EXPECT_EQ(answerBody(a), "$5.00\n") << a;
  }

  // Memory after this round, checked against the round before it.
  void expectNoGrowthSinceLastRound() {
    std::size_t now = residentKiB();
    if (residentSizeMeaningful && lastRoundKiB_ != 0) {
      EXPECT_LT(now, lastRoundKiB_ + roundGrowthKiB) << "previous round left " << lastRoundKiB_ << " KiB";
    }
    lastRoundKiB_ = now;
  }

  static constexpr std::size_t maxHead = 1100000;  // beyond the 1 MiB + 4 KiB limit

  std::unique_ptr<testServer> server_;
  std::size_t baselineDescriptors_ = 0;
  std::size_t baselineKiB_ = 0;
  std::size_t lastRoundKiB_ = 0;
};

TEST_F(HostileClients, HeadsSentOneByteAtATime) {
  const std::string head = "GET /price?item=socks HTTP/1.1\r\nHost: slow\r\n\r\n";
  std::vector<std::unique_ptr<rawClient>> slow;
  for (int i = 0; i < 32; ++i) slow.push_back(std::make_unique<rawClient>(port()));
  wellBehavedClient probe(port());
  for (std::size_t i = 0; i < head.size(); ++i) {
    for (auto& c : slow) c->send(head.substr(i, 1));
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
  const std::string lengthHead = "POST /create?item=gone&price=1 HTTP/1.1\r\nHost: gone\r\nContent-Length: 200000\r\n\r\n";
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
      {"chunked body that is not", "POST /create HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 0},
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

TEST_F(HostileClients, HugeHeadsAreRefusedWithoutKeepingTheirMemory) {
  const std::string manyFields = filledHead("GET /list HTTP/1.1\r\nHost: huge\r\n", 1200000) + "\r\n";
  const std::string oneLongLine = "GET /" + std::string(1200000, 'l');
  for (int round = 0; round < 2; ++round) {
    wellBehavedClient probe(port());
    const auto until = clock::now() + hostileTime;
    onThreads(6, [&](int t) {
      for (int k = 0; k < 3 || clock::now() < until; ++k) {
        rawClient c(port());
        std::string answer = sendUntilAnswered(c, t % 2 ? oneLongLine : manyFields);
        EXPECT_EQ(answerStatus(answer), 431) << answer.substr(0, 200);
      }
    });
    probe.finish();
    probe.expectServedWell();
    expectRecovered();
    expectNoGrowthSinceLastRound();
  }
}

// Every client holds a head of almost a megabyte at once; once they have
// their answers and leave, the memory goes back to the system rather than
// staying in the allocator for the next burst.
TEST_F(HostileClients, MemoryGoesBackAfterABurstOfLargeHeads) {
  // Under sanitizers resident size means nothing, but the large-head buffers
  // still come and go: a smaller burst checks that path for memory faults.
  const int clients = residentSizeMeaningful ? 300 : 30;
  constexpr int threads = 6;
  const std::string head = filledHead("GET /price?item=socks HTTP/1.1\r\nHost: burst\r\n", 1000000);
  std::vector<std::unique_ptr<rawClient>> burst(clients);
  std::atomic<int> held{0};
  std::atomic<bool> release{false};
  std::atomic<int> answered{0};
  std::size_t peakKiB = 0;
  std::thread watcher([&] {
    // The peak, taken while every head is held and none is complete.
    while (held < clients) std::this_thread::sleep_for(5ms);
    // Sent is not yet read: the kernel holds what the service has not taken.
    auto until = clock::now() + (residentSizeMeaningful ? 10s : 1s);
    while ((peakKiB = residentKiB()) < baselineKiB_ + clients * 900 && clock::now() < until) {
      std::this_thread::sleep_for(20ms);
    }
    release = true;
  });
  onThreads(threads, [&](int t) {
    for (int i = t; i < clients; i += threads) {
      burst[i] = std::make_unique<rawClient>(port(), 20s);
      burst[i]->send(head);
      ++held;
    }
    while (!release) std::this_thread::sleep_for(5ms);
    for (int i = t; i < clients; i += threads) {
      burst[i]->send("\r\n");
      if (answerBody(burst[i]->readAnswer()) == "$5.00\n") ++answered;
      burst[i]->close();
    }
  });
  watcher.join();
  EXPECT_EQ(answered, clients);
  if (!residentSizeMeaningful) {
    expectRecovered();
    return;
  }
  EXPECT_GT(peakKiB, baselineKiB_ + clients * 900) << "the heads were not all held at once";
  auto left = clock::now();
  std::size_t now = residentKiB();
  while (now >= baselineKiB_ + residentMarginKiB && clock::now() - left < 2s) {
    std::this_thread::sleep_for(20ms);
    now = residentKiB();
  }
  EXPECT_LT(now, baselineKiB_ + residentMarginKiB)
      << "baseline " << baselineKiB_ << " KiB, peak " << peakKiB << " KiB, 2 s after the burst " << now << " KiB";
  expectRecovered();
}

TEST_F(HostileClients, AThousandHalfOpenConnections) {
  const std::size_t limit = raiseDescriptorLimit(8192);
  // Each connection costs two descriptors here: the client's and the service's.
  const std::size_t connections = std::min<std::size_t>(1100, (limit - openDescriptors() - 200) / 2);
  ASSERT_GE(connections, 1000u) << "the descriptor limit (" << limit << ") is too low for this test";
  const std::string partial = "GET /price?item=shoes HTTP/1.1\r\nHost: half";
  for (int round = 0; round < 2; ++round) {
    wellBehavedClient probe(port());
    std::vector<std::unique_ptr<rawClient>> idle;
    for (std::size_t i = 0; i < connections; ++i) {
      idle.push_back(std::make_unique<rawClient>(port()));
      if (i % 2) idle.back()->send(partial);  // the others never send a byte
    }
    // All accepted: both ends of every connection are open.
    auto until = clock::now() + 10s;
    while (openDescriptors() < baselineDescriptors_ + 2 * connections && clock::now() < until) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_GE(openDescriptors(), baselineDescriptors_ + 2 * connections);
    std::this_thread::sleep_for(300ms);
    // Waiting did not spoil them: a hundred of the half-sent heads now end.
    for (std::size_t i = 1; i < 200; i += 2) idle[i]->send("\r\n\r\n");
    for (std::size_t i = 1; i < 200; i += 2) {
      std::string a = idle[i]->readAnswer();
      ASSERT_EQ(answerBody(a), "$50.00\n") << a;
    }
    probe.finish();
    probe.expectServedWell();
    for (std::size_t i = 0; i < idle.size(); ++i) {
      if (i % 3 == 0) idle[i]->reset();
    }
    idle.clear();
    expectRecovered();
    expectNoGrowthSinceLastRound();
  }
}

TEST_F(HostileClients, AClientThatNeverReadsAListPage) {
  std::string pipelined;
  for (int i = 0; i < 8; ++i) pipelined += "GET /list HTTP/1.1\r\nHost: stuck\r\n\r\n";
  std::vector<std::unique_ptr<rawClient>> stuck;
  for (int i = 0; i < 4; ++i) {
    stuck.push_back(std::make_unique<rawClient>(port()));
    stuck.back()->send(pipelined);
  }
  wellBehavedClient probe(port());
  std::this_thread::sleep_for(2s);
  probe.finish();
  probe.expectServedWell();
  // Stalled answers wait in socket buffers and in the writer's bounded
  // pieces, not in pages built up in memory.
  if (residentSizeMeaningful) {
    EXPECT_LT(residentKiB(), baselineKiB_ + residentMarginKiB);
  }
  EXPECT_TRUE(server_->serving());
  leaveHalfAbruptly(stuck);
  expectRecovered();
}

// Many clients ask for the page of a large store that does not change, and
// none reads a byte. They share one listing of the store, so each stalled
// answer holds what its connection buffers and no copy of the entries; once
// they are gone, memory is back within the suite's margin.
TEST_F(HostileClients, ManyClientsStallOnTheListPageOfALargeStore) {
  for (int i = bigStoreItems; i < stalledStoreItems; ++i) server_->db().set(itemName(i), dollars{1.25f});
  {
    // The one listing that the stalled clients share is made here, so the
    // baseline holds it and what grows after it is theirs alone.
    rawClient c(port());
    c.send("GET /list HTTP/1.1\r\nHost: warm\r\n\r\n");
    std::string page = answerBody(c.readAnswer());
    ASSERT_TRUE(page.ends_with("</table>\n"));
    ASSERT_GT(page.size(), minListPageBytes * stalledStoreItems / bigStoreItems);
  }
  const std::size_t beforeKiB = residentKiB();

  // The service renders about 4 MB into each socket before it stalls (the
  // kernel grows a stalled connection's send queue to tcp_wmem's maximum).
  // Under a sanitizer that is several times slower and resident size is not
  // measured, so a tenth of the clients share the listing there.
  const int listers = residentSizeMeaningful ? stalledListers : stalledListers / 10;
  std::vector<std::unique_ptr<rawClient>> stalled;
  for (int i = 0; i < listers; ++i) {
    stalled.push_back(std::make_unique<rawClient>(port()));
    stalled.back()->send("GET /list HTTP/1.1\r\nHost: stalled\r\n\r\n");
  }
  const std::size_t queued = awaitStalled(stalled, 8s);
  const std::size_t stalledKiB = residentKiB();
  for (const auto& c : stalled) ASSERT_GT(queuedBytes(*c), 0u) << "an answer never began";
  const double perClientKiB =
      (static_cast<double>(stalledKiB) - static_cast<double>(beforeKiB)) / static_cast<double>(stalled.size());
  std::cout << "stalled /list clients: " << stalled.size() << ", resident " << beforeKiB << " -> " << stalledKiB
            << " KiB (" << perClientKiB << " KiB each), " << queued / stalled.size()
            << " bytes of page queued at each client\n";
  if (residentSizeMeaningful) {
    EXPECT_LT(stalledKiB, beforeKiB + stalled.size() * stalledListerKiB + stalledSlackKiB)
        << perClientKiB << " KiB per stalled client";
  }
  // They hold up no one.
  std::string a = exchangeOnce(port(), "GET /price?item=shoes HTTP/1.0\r\n\r\n");
  EXPECT_EQ(answerBody(a), "$50.00\n") << a;

  leaveHalfAbruptly(stalled);
  expectRecovered();
  std::cout << "after they left: resident " << residentKiB() << " KiB\n";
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
      "5\nhello\r\n0\r\n\r\n" + hidden(1),          // bare LF after the size
      "5\r\nhello\n0\r\n\r\n" + hidden(2),          // after the data
      "0\n\r\n" + hidden(3),                         // after the last chunk
      "0\r\nX: y\n\r\n" + hidden(4),                 // after a trailer
      "5;\r\nhello\r\n0\r\n\r\n" + hidden(5),       // an extension without a name
      "5\r\nhello\r\n0\r\n\r\r\n" + hidden(6),     // a bare CR ending the trailers
  };
  for (std::size_t i = 0; i < attacks.size(); ++i) {
    SCOPED_TRACE("attack " + std::to_string(i));
    rawClient c(port());
    c.send(head + attacks[i]);
    const std::string got = c.readAll();
    EXPECT_NE(answerStatus(got), 0) << got;
    EXPECT_EQ(got.find("HTTP/1.1 ", 1), std::string::npos) << "more than one answer:\n" << got;
    EXPECT_NE(got.substr(0, got.find("\r\n\r\n") + 2).find("\r\nConnection: close\r\n"), std::string::npos) << got;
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
  const std::string socks = "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 6\r\n"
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
       "HTTP/1.0 200 OK\r\nDate: <date>\r\nContent-Length: 6\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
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
