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
// Read buffers handed over and given back are kept up to this many, so that
// a loop whose answers suspend now and then does not malloc each time.
constexpr std::size_t spareReadBuffers = 4;

char* newReadBuffer() {
  auto* b = static_cast<char*>(std::malloc(eventLoop::readBufferBytes));
  if (!b) throw std::bad_alloc();
  return b;
}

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
  readBuffer_ = newReadBuffer();
}

eventLoop::~eventLoop() {
  buryRetired();
  std::free(readBuffer_);
  for (char* b : spareBuffers_) std::free(b);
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

void eventLoop::after(std::chrono::milliseconds delay, void (*fn)(void*), void* arg) {
  timers_.push_back({clock::now() + delay, timerOrder_++, fn, arg});
  std::push_heap(timers_.begin(), timers_.end(), std::greater<>());
}

char* eventLoop::takeReadBuffer() {
  char* taken = readBuffer_;
  if (!spareBuffers_.empty()) {
    readBuffer_ = spareBuffers_.back();
    spareBuffers_.pop_back();
  } else {
    readBuffer_ = newReadBuffer();
  }
  return taken;
}

void eventLoop::freeReadBuffer(char* buffer) {
  if (spareBuffers_.size() < spareReadBuffers) {
    spareBuffers_.push_back(buffer);
  } else {
    std::free(buffer);
  }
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
    timerEntry due = timers_.back();
    timers_.pop_back();
    due.fn(due.arg);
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
