// Hostile clients against the service's memory and descriptors: huge heads
// by the thousand, half-open connections and clients that never read a long
// page. Whatever they do, the service holds bounded memory while they are
// about and gives it back once they are gone.

#include <poll.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "support/tcp_queues.hpp"
#include "system/hostile_clients.hpp"

namespace pricelist::testing {
namespace {

using namespace std::chrono_literals;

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

// Every client sends a head of almost a megabyte, all at once. The service
// holds no more of them than its input budget at any moment (the rest wait
// unread, held back by TCP), answers every one, and gives the memory back.
TEST_F(HostileClients, ABurstOfLargeHeadsStaysWithinTheInputBudget) {
  // Under sanitizers resident size means nothing, but the large-head buffers
  // still come and go and the budget still makes them wait: a smaller burst
  // checks that path for memory faults.
  const int clients = residentSizeMeaningful ? 300 : 30;
  // The budget, what one read leaves per client before it is asked, and
  // the service's own growth under load (states, pools, the allocator).
  const std::size_t boundKiB = (64 << 10) + clients * 17 + (24 << 10);
  const std::string request =
      filledHead("GET /price?item=socks HTTP/1.1\r\nHost: burst\r\n", 1000000) + "\r\n";

  std::vector<std::unique_ptr<rawClient>> burst;
  for (int i = 0; i < clients; ++i) burst.push_back(std::make_unique<rawClient>(port(), 30s));
  std::atomic<bool> sending{true};
  std::size_t peakKiB = 0;
  std::thread watcher([&] {
    while (sending) {
      peakKiB = std::max(peakKiB, residentKiB());
      // A sampling period, not a wait: the peak is what these samples saw.
      std::this_thread::sleep_for(5ms);
    }
  });
  // Every client pushes as much as its socket takes, in turn, so that all
  // of them send at once; when every socket is full, until one has room.
  std::vector<std::size_t> sent(clients, 0);
  std::vector<pollfd> full;
  bool stuck = false;
  for (;;) {
    full.clear();
    for (int i = 0; i < clients; ++i) {
      if (sent[i] == request.size()) continue;
      ssize_t n = ::send(burst[i]->fd(), request.data() + sent[i], request.size() - sent[i],
                         MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) sent[i] += static_cast<std::size_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        ADD_FAILURE() << "client " << i << " could not send: " << std::strerror(errno);
        sent[i] = request.size();
      }
      if (sent[i] < request.size()) full.push_back({burst[i]->fd(), POLLOUT, 0});
    }
    if (full.empty()) break;
    if (::poll(full.data(), full.size(), 10000) <= 0) {
      stuck = true;
      break;
    }
  }
  if (stuck) {
    sending = false;
    watcher.join();
    FAIL() << "no client could send for 10 s: the service stopped reading";
  }
  int answered = 0;
  for (auto& c : burst) {
    if (answerBody(c->readAnswer()) == "$5.00\n") ++answered;
    c->close();
  }
  sending = false;
  watcher.join();
  EXPECT_EQ(answered, clients);
  if (!residentSizeMeaningful) {
    expectRecovered();
    return;
  }
  std::cout << clients << " heads of 1 MB: resident " << baselineKiB_ << " KiB before, peak " << peakKiB
            << " KiB\n";
  EXPECT_LT(peakKiB, baselineKiB_ + boundKiB) << "baseline " << baselineKiB_ << " KiB";
  std::size_t now = 0;
  eventually([&] { return (now = residentKiB()) < baselineKiB_ + residentMarginKiB; }, 2s);
  EXPECT_LT(now, baselineKiB_ + residentMarginKiB) << "baseline " << baselineKiB_ << " KiB, peak " << peakKiB
                                                   << " KiB, 2 s after the burst " << now << " KiB";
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
    eventually([&] { return openDescriptors() >= baselineDescriptors_ + 2 * connections; }, 10s);
    EXPECT_GE(openDescriptors(), baselineDescriptors_ + 2 * connections);
    // The service holds what it read of every half-sent head...
    EXPECT_TRUE(eventually([&] { return unreadAtServer(port()) == 0ul; }, 10s))
        << unreadAtServer(port()).value_or(0) << " bytes never read";
    // ...and a hundred of them, ended now, complete into requests.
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
  // Every stuck answer stalled (the service waits on each), and the probe
  // served well again and again meanwhile.
  awaitStalled(stuck, 8s);
  for (const auto& c : stuck) EXPECT_GT(queuedBytes(*c), 0u) << "an answer never began";
  const int before = probe.answered();
  EXPECT_TRUE(eventually([&] { return probe.answered() >= before + 5; }, 10s)) << "the probe was held up";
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
  const double perClientKiB = (static_cast<double>(stalledKiB) - static_cast<double>(beforeKiB)) /
                              static_cast<double>(stalled.size());
  std::cout << "stalled /list clients: " << stalled.size() << ", resident " << beforeKiB << " -> "
            << stalledKiB << " KiB (" << perClientKiB << " KiB each), " << queued / stalled.size()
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

}  // namespace
}  // namespace pricelist::testing
