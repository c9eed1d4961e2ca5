#pragma once
// What the hostile-client suites share: the service they attack, with a
// store whose list page outgrows every socket buffer, a well-behaved client
// that keeps asking meanwhile, and the checks that the service recovered.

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

inline std::string itemName(int i) {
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

  // Exchanges answered right so far.
  int answered() const { return answered_; }

  // After finish(): every exchange was right and none took long.
  void expectServedWell() const {
    EXPECT_GE(answered_.load(), 5) << "too few exchanges to tell; slowest took " << worst_.count() << " ms";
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
      // Its manners, on purpose: a pause between exchanges, so that it asks
      // throughout a wave without competing with the hostile clients.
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
  std::atomic<int> answered_{0};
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
inline std::string sendUntilAnswered(rawClient& c, std::string_view bytes) {
  while (!bytes.empty()) {
    pollfd p{c.fd(), POLLIN | POLLOUT, 0};
    if (::poll(&p, 1, 5000) <= 0 || (p.revents & (POLLIN | POLLERR | POLLHUP)) != 0) break;
    ssize_t n =
        ::send(c.fd(), bytes.data(), std::min<std::size_t>(bytes.size(), 65536), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) break;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return c.readAll();
}

// Bytes that arrived at `c` and wait there unread.
inline std::size_t queuedBytes(const rawClient& c) {
  int n = 0;
  return ::ioctl(c.fd(), FIONREAD, &n) == 0 ? static_cast<std::size_t>(n) : 0;
}

// `head` (a request line and fields) grown with 1000-byte filler fields
// until it holds at least `bytes`; no empty line ends it.
inline std::string filledHead(std::string head, std::size_t bytes) {
  for (int i = 0; head.size() < bytes; ++i) {
    head += "X-Fill-" + std::to_string(i) + ": " + std::string(1000, 'f') + "\r\n";
  }
  return head;
}

// Every other client leaves with a reset, the rest with an orderly close;
// then none is left.
inline void leaveHalfAbruptly(std::vector<std::unique_ptr<rawClient>>& clients) {
  for (std::size_t i = 0; i < clients.size(); ++i) {
    if (i % 2) {
      clients[i]->reset();
    } else {
      clients[i]->close();
    }
  }
  clients.clear();
}

// Waits (up to `limit`) until every client has the start of an answer
// queued and no queue grew for `quiet`: the service then waits on each of
// them, since a connection it can still send on adds to its client's queue
// every turn, far more often than that. Returns the bytes queued at all
// clients together.
inline std::size_t awaitStalled(const std::vector<std::unique_ptr<rawClient>>& clients,
                                std::chrono::milliseconds limit, std::chrono::milliseconds quiet = 300ms) {
  std::size_t last = 0;
  auto lastChange = clock::now();
  eventually(
      [&] {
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
        return allStarted && now - lastChange >= quiet;
      },
      limit);
  return last;
}

class HostileClients : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { raiseDescriptorLimit(8192); }

  void SetUp() override {
    server_ = std::make_unique<testServer>(2);
    for (int i = 0; i < bigStoreItems; ++i)
      server_->db().set(itemName(i), dollars{static_cast<float>(i % 997) + 0.5f});
    // Once through every path the hostile clients take, so that pools,
    // timers and the allocator's arenas exist before the baseline is taken.
    rawClient c(port());
    c.send("GET /list HTTP/1.1\r\nHost: warm\r\n\r\n");
    std::string page = answerBody(c.readAnswer());
    ASSERT_GT(page.size(), minListPageBytes);
    ASSERT_EQ(page.substr(page.size() - 9), "</table>\n");
    wellBehavedClient warm(port());
    ASSERT_TRUE(eventually([&] { return warm.answered() >= 2; })) << "a lookup, then a write read back";
    warm.finish();
    c.close();
    rawClient huge(port());
    EXPECT_EQ(answerStatus(sendUntilAnswered(huge, "GET /" + std::string(maxHead, 'a'))), 431);
    huge.close();
    // The refusal above lingers (http::lingerAfterHalfClose) before it
    // closes; the baseline is taken once every connection has gone.
    ASSERT_TRUE(eventually([&] { return server_->runtime().openConnections() == 0; }));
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

}  // namespace pricelist::testing
