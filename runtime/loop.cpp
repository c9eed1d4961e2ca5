#include "runtime/loop.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <new>
#include <system_error>

namespace pricelist::http {

namespace {

constexpr int maxEventsPerTurn = 256;

}  // namespace

eventLoop::eventLoop() {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0) throw std::system_error(errno, std::system_category(), "epoll_create1");
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) {
    ::close(epoll_);
    throw std::system_error(errno, std::system_category(), "eventfd");
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;  // the wake-up is the one registration without a watcher
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
  readBuffer_ = static_cast<char*>(std::malloc(readBufferBytes));
  if (!readBuffer_) {
    ::close(wake_);
    ::close(epoll_);
    throw std::bad_alloc();
  }
}

eventLoop::~eventLoop() {
  buryRetired();
  std::free(readBuffer_);
  ::close(wake_);
  ::close(epoll_);
}

bool eventLoop::add(int fd, std::uint32_t events, watcher* w) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = w;
  return ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) == 0;
}

bool eventLoop::modify(int fd, std::uint32_t events, watcher* w) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = w;
  return ::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &ev) == 0;
}

void eventLoop::remove(int fd) { ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr); }

void eventLoop::retire(watcher* w) {
  if (w->retired_) return;
  w->retired_ = true;
  retired_.push_back(w);
}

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
  while (!timers_.empty() && timers_.front().at <= now) {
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

void eventLoop::buryRetired() {
  // Deleting a watcher may retire others; take the list as it grows.
  for (std::size_t i = 0; i < retired_.size(); ++i) delete retired_[i];
  retired_.clear();
}

void eventLoop::run() {
  epoll_event events[maxEventsPerTurn];
  while (!stopping()) {
    int n = ::epoll_wait(epoll_, events, maxEventsPerTurn, waitMillis());
    if (n < 0 && errno != EINTR) break;
    heldReads_ = 0;
    for (int i = 0; i < n; ++i) {
      auto* w = static_cast<watcher*>(events[i].data.ptr);
      if (!w) {
        std::uint64_t count;
        [[maybe_unused]] ssize_t r = ::read(wake_, &count, sizeof count);
        if (wakeFn_) wakeFn_(wakeArg_);
        continue;
      }
      if (!w->retired_) w->onEvents(events[i].events);
    }
    runTimers();
    buryRetired();
  }
  timers_.clear();
  buryRetired();
}

void eventLoop::stop() {
  stop_.store(true, std::memory_order_relaxed);
  wake();
}

void eventLoop::wake() {
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t r = ::write(wake_, &one, sizeof one);
}

}  // namespace pricelist::http
