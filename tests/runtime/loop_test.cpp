// The event loop: watchers closed by another watcher in the same turn, heavy
// reads rationed per turn, timer order, and stopping from another thread.

#include "runtime/loop.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace pricelist::http {
namespace {

using namespace std::chrono_literals;

// A pipe whose read end is registered; it records its events and can retire
// another watcher when it is called.
class pipeWatcher final : public watcher {
 public:
  pipeWatcher(eventLoop& loop, std::vector<std::string>& log, std::string name, bool& deleted)
      : loop_(loop), log_(log), name_(std::move(name)), deleted_(deleted) {
    [[maybe_unused]] int r = ::pipe(fds_);
    loop_.add(fds_[0], EPOLLIN, this);
    [[maybe_unused]] ssize_t w = ::write(fds_[1], "x", 1);
  }
  ~pipeWatcher() override {
    ::close(fds_[0]);
    ::close(fds_[1]);
    deleted_ = true;
  }
  void onEvents(std::uint32_t) override {
    log_.push_back(name_);
    char c;
    [[maybe_unused]] ssize_t r = ::read(fds_[0], &c, 1);
    if (victim) {
      loop_.remove(victim->fds_[0]);
      loop_.retire(victim);
      victim = nullptr;
    }
    loop_.stop();
  }
  pipeWatcher* victim = nullptr;

 private:
  eventLoop& loop_;
  std::vector<std::string>& log_;
  std::string name_;
  bool& deleted_;
  int fds_[2];
};

// Whichever of two ready watchers runs first closes the other: the other's
// event, already fetched in the same batch, must not reach freed memory.
TEST(EventLoop, AWatcherRetiredInATurnGetsNoMoreEvents) {
  eventLoop loop;
  std::vector<std::string> log;
  bool aDeleted = false, bDeleted = false;
  auto* a = new pipeWatcher(loop, log, "a", aDeleted);
  auto* b = new pipeWatcher(loop, log, "b", bDeleted);
  a->victim = b;
  b->victim = a;
  loop.run();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(aDeleted != bDeleted);
  delete (aDeleted ? static_cast<watcher*>(b) : a);
}

// A timer's argument: when it fires it records its id, and the one with id
// 30 stops the loop.
struct firing {
  eventLoop* loop;
  std::vector<int>* order;
  int id;
  static void record(void* p) {
    auto* c = static_cast<firing*>(p);
    c->order->push_back(c->id);
    if (c->id == 30) c->loop->stop();
  }
};

TEST(EventLoop, TimersFireInDeadlineOrderThenStopEndsTheLoop) {
  eventLoop loop;
  std::vector<int> order;
  firing c30{&loop, &order, 30}, c10{&loop, &order, 10}, c20{&loop, &order, 20};
  loop.after(30ms, firing::record, &c30);
  loop.after(10ms, firing::record, &c10);
  loop.after(20ms, firing::record, &c20);
  loop.run();
  EXPECT_EQ(order, (std::vector<int>{10, 20, 30}));
}

// A cancelled timer never fires, and its handle cannot cancel the timer
// that takes its slot next (a closed connection's old handle must not stop
// another connection's timer).
TEST(EventLoop, CancelledTimersNeverFireAndStaleHandlesCancelNothing) {
  eventLoop loop;
  std::vector<int> order;
  firing c10{&loop, &order, 10}, c20{&loop, &order, 20}, c30{&loop, &order, 30};
  timerHandle first = loop.after(10ms, firing::record, &c10);
  loop.cancel(first);
  timerHandle reused = loop.after(20ms, firing::record, &c20);  // takes the freed slot
  EXPECT_EQ(reused.slot, first.slot);
  loop.cancel(first);  // stale: must leave the new timer alone
  loop.after(30ms, firing::record, &c30);
  loop.cancel(timerHandle{});
  loop.run();
  EXPECT_EQ(order, (std::vector<int>{20, 30}));
}

// A readable pipe that reads only when the loop allows one more heavy read
// this turn, and records the turn it was served in.
class rationedReader final : public watcher {
 public:
  rationedReader(eventLoop& loop, const int& turn, std::vector<int>& servedIn)
      : loop_(loop), turn_(turn), servedIn_(servedIn) {
    [[maybe_unused]] int r = ::pipe(fds_);
    loop_.add(fds_[0], EPOLLIN, this);
    [[maybe_unused]] ssize_t w = ::write(fds_[1], "x", 1);
  }
  ~rationedReader() override {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  void onEvents(std::uint32_t) override {
    if (!loop_.takeHeldRead()) return;  // left readable: reported again
    char c;
    [[maybe_unused]] ssize_t r = ::read(fds_[0], &c, 1);
    loop_.remove(fds_[0]);
    servedIn_.push_back(turn_);
  }

 private:
  eventLoop& loop_;
  const int& turn_;
  std::vector<int>& servedIn_;
  int fds_[2];
};

// Heavy reads are rationed per turn, and a socket refused one is not lost:
// it is served in a later turn without anything new arriving on it.
TEST(EventLoop, HeavyReadsAreRationedPerTurnAndRefusedSocketsComeBack) {
  eventLoop loop;
  constexpr int sockets = 2 * eventLoop::heldReadsPerTurn + 3;
  int turn = 0;
  std::vector<int> servedIn;
  std::vector<std::unique_ptr<rationedReader>> readers;
  for (int i = 0; i < sockets; ++i) readers.push_back(std::make_unique<rationedReader>(loop, turn, servedIn));
  // Timers run once at the end of each turn: count turns, stop once all are
  // served (or after a bounded number of turns).
  struct turnCounter {
    eventLoop* loop;
    int* turn;
    std::vector<int>* servedIn;
    static void tick(void* p) {
      auto* c = static_cast<turnCounter*>(p);
      ++*c->turn;
      if (static_cast<int>(c->servedIn->size()) == sockets || *c->turn == 100) return c->loop->stop();
      c->loop->after(0ms, tick, p);
    }
  } counter{&loop, &turn, &servedIn};
  loop.after(0ms, turnCounter::tick, &counter);
  loop.run();
  ASSERT_EQ(servedIn.size(), static_cast<std::size_t>(sockets));
  std::vector<int> perTurn(static_cast<std::size_t>(turn) + 1, 0);
  for (int t : servedIn) ++perTurn[static_cast<std::size_t>(t)];
  for (int n : perTurn) EXPECT_LE(n, static_cast<int>(eventLoop::heldReadsPerTurn));
  EXPECT_EQ(perTurn[0], static_cast<int>(eventLoop::heldReadsPerTurn))
      << "the first turn uses its whole ration";
}

TEST(EventLoop, StopFromAnotherThreadEndsAnIdleLoop) {
  eventLoop loop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(20ms);
    loop.stop();
  });
  loop.run();  // returns only once stopped: nothing else would wake it
  stopper.join();
  EXPECT_TRUE(loop.stopping());
}

}  // namespace
}  // namespace pricelist::http
