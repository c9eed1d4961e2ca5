#pragma once
// One event loop per thread: epoll driven directly, a read buffer shared by
// every socket of the loop, timers, and a wake-up that stops it from any
// thread. Sockets are level-triggered: a socket that still has bytes after
// its turn is simply reported again next turn, so fairness needs no queue of
// its own.

#include <sys/epoll.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace pricelist::http {

class eventLoop;

// Something that owns a descriptor registered with a loop.
class watcher {
 public:
  virtual ~watcher() = default;
  // Called with the epoll event bits; runs on the loop's thread.
  virtual void onEvents(std::uint32_t events) = 0;

 private:
  friend class eventLoop;
  bool retired_ = false;
};

class eventLoop {
 public:
  using clock = std::chrono::steady_clock;
  // Bytes the shared read buffer holds: one read per socket and turn takes at
  // most this much.
  static constexpr std::size_t readBufferBytes = 16384;

  eventLoop();
  ~eventLoop();
  eventLoop(const eventLoop&) = delete;
  eventLoop& operator=(const eventLoop&) = delete;

  // Descriptor registration; failures are programming mistakes or a kernel
  // out of memory, reported as false.
  bool add(int fd, std::uint32_t events, watcher* w);
  bool modify(int fd, std::uint32_t events, watcher* w);
  void remove(int fd);

  // Deletes `w` after the events of this turn are handled: an event for it
  // later in the same batch is dropped rather than delivered to freed memory.
  void retire(watcher* w);

  // Calls fn(arg) on the loop's thread once `delay` has passed. Timers cannot
  // be cancelled: whoever sets one lives until it fires or the loop ends
  // (timers still pending then never fire).
  void after(std::chrono::milliseconds delay, void (*fn)(void*), void* arg);

  // The buffer every socket of this loop reads into; its bytes are valid
  // until the next read on this loop. takeReadBuffer hands it over for good
  // (the taker frees it with freeReadBuffer) and puts a fresh one in place.
  char* readBuffer() { return readBuffer_; }
  char* takeReadBuffer();
  void freeReadBuffer(char* buffer);

  // Runs until stop(); then deletes every retired watcher. Watchers still
  // registered belong to their owners.
  void run();
  // Ends run() from any thread.
  void stop();
  // Wakes the loop from any thread; it then calls the function set with
  // onWake (once for any number of wake() calls since the last).
  void wake();
  void onWake(void (*fn)(void*), void* arg) {
    wakeFn_ = fn;
    wakeArg_ = arg;
  }
  bool stopping() const { return stop_.load(std::memory_order_relaxed); }

 private:
  struct timerEntry {
    clock::time_point at;
    std::uint64_t order;
    void (*fn)(void*);
    void* arg;
    bool operator>(const timerEntry& o) const { return at != o.at ? at > o.at : order > o.order; }
  };
  int waitMillis() const;
  void runTimers();
  void buryRetired();

  void (*wakeFn_)(void*) = nullptr;
  void* wakeArg_ = nullptr;
  int epoll_ = -1;
  int wake_ = -1;
  std::atomic<bool> stop_{false};
  std::vector<timerEntry> timers_;  // min-heap on (at, order)
  std::uint64_t timerOrder_ = 0;
  std::vector<watcher*> retired_;
  char* readBuffer_ = nullptr;
  std::vector<char*> spareBuffers_;
};

}  // namespace pricelist::http
