#include "runtime/loop.hpp"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <system_error>

namespace pricelist::runtime {

// One connection a turn where loops share the listener. Each connection
// that arrives wakes one loop for itself (the listener is watched
// exclusively); a loop that went on to take what else was queued took
// connections whose arrival had already woken other loops, which then found
// nothing, while those connections waited behind the first in its turn.
// Taking more only while no other loop slept did no better where clients
// keep every loop busy (bench/README.md). A loop alone wakes for no one
// else, and takes what is queued, up to acceptsPerTurn. A listener still
// ready is seen so again at the next turn (epoll's watch is level-triggered,
// the ring's completes again as soon as it is armed).
void eventLoop::acceptReady() {
  int accepted = 0;
  int failed = 0;
  while (accepting_ && !stopping()) {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      acceptor_->accepted(ownedFd(fd));
      afterAccept();
      if (!alone_ || ++accepted == acceptsPerTurn) return;
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || !acceptor_->acceptFailed(errno)) return;
    if (++failed == acceptFailuresPerTurn) return;
    commitCloses();
    afterAccept();
  }
}

// Room for the few timers a loop keeps set (trims, lingers, retries), so that
// setting one again in a steady run allocates nothing.
eventLoop::eventLoop() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!wake_) throw std::system_error(errno, std::system_category(), "eventfd");
  timers_.reserve(64);
  timerSlots_.reserve(64);
  freeTimerSlots_.reserve(64);
}
eventLoop::~eventLoop() = default;

timerHandle eventLoop::after(std::chrono::milliseconds delay, void (*fn)(void*), void* arg) {
  std::uint32_t slot;
  if (!freeTimerSlots_.empty()) {
    slot = freeTimerSlots_.back();
    freeTimerSlots_.pop_back();
  } else {
    slot = static_cast<std::uint32_t>(timerSlots_.size());
    timerSlots_.emplace_back();
  }
  timerSlot& s = timerSlots_[slot];
  s.fn = fn;
  s.arg = arg;
  s.live = true;
  timerHandle timer{slot, s.generation};
  timers_.push_back({clock::now() + delay, timerOrder_++, timer});
  std::push_heap(timers_.begin(), timers_.end(), std::greater<>());
  return timer;
}

// A cancelled timer stays in the heap until its time, where it is passed
// over: cancelling costs no search, and timers are few.
void eventLoop::cancel(timerHandle timer) {
  if (!timer || timer.slot >= timerSlots_.size()) return;
  timerSlot& s = timerSlots_[timer.slot];
  if (s.live && s.generation == timer.generation) freeSlot(timer.slot);
}

void eventLoop::freeSlot(std::uint32_t slot) {
  timerSlot& s = timerSlots_[slot];
  s.live = false;
  s.fn = nullptr;
  s.arg = nullptr;
  if (++s.generation == 0) s.generation = 1;
  freeTimerSlots_.push_back(slot);
}

int eventLoop::waitMillis() const {
  if (timers_.empty()) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(timers_.front().at - clock::now());
  return static_cast<int>(std::clamp<long long>(left.count(), 0, 60000));
}

// The clock is read only when a timer is set (a turn of a busy loop rarely
// has one), and once, so a timer set by a timer's callback waits a pass.
void eventLoop::runTimers() {
  if (timers_.empty()) return;
  const auto now = clock::now();
  while (!timers_.empty() && timers_.front().at <= now && !stopping()) {
    std::pop_heap(timers_.begin(), timers_.end(), std::greater<>());
    timerHandle due = timers_.back().timer;
    timers_.pop_back();
    timerSlot& s = timerSlots_[due.slot];
    if (!s.live || s.generation != due.generation) continue;  // cancelled
    void (*fn)(void*) = s.fn;
    void* arg = s.arg;
    freeSlot(due.slot);
    fn(arg);
  }
}

void eventLoop::run() {
  begin();
  while (!stopping()) {
    heldReads_ = 0;
    wait(waitMillis());
    runTimers();
    if (turnEndFn_) turnEndFn_(turnEndArg_);
  }
  end();
  timers_.clear();
  timerSlots_.clear();
  freeTimerSlots_.clear();
  if (turnEndFn_) turnEndFn_(turnEndArg_);
}

void eventLoop::wake() {
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t r = ::write(wake_.get(), &one, sizeof one);
}

void eventLoop::stop() {
  stop_.store(true, std::memory_order_relaxed);
  wake();
}

}  // namespace pricelist::runtime
