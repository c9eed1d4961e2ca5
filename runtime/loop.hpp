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

// A timer set on a loop, for cancel(). A default handle names no timer.
struct timerHandle {
  std::uint32_t slot = 0;
  std::uint32_t generation = 0;  // 0 never names a live timer
  explicit operator bool() const { return generation != 0; }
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

  // Calls fn(arg) on the loop's thread once `delay` has passed, unless the
  // returned handle is cancelled first. Timers still pending when the loop
  // ends never fire.
  timerHandle after(std::chrono::milliseconds delay, void (*fn)(void*), void* arg);
  // Stops a timer from firing; a handle of one that fired or was cancelled
  // already is ignored (its slot may serve another timer by then: the
  // generation tells them apart).
  void cancel(timerHandle timer);

  // The buffer every socket of this loop reads into; its bytes are valid
  // until the next read on this loop. Whoever needs them longer copies them.
  char* readBuffer() { return readBuffer_; }

  // Reads of heads that take more than one read are the heavy part of a
  // turn: the read that completes one parses a megabyte, the first one fills
  // in a megabyte of pages. A loop makes at most heldReadsPerTurn of them a
  // turn; a socket refused one is still readable and comes back next turn,
  // after the short requests that arrived meanwhile. With 64 of them a turn
  // (every granted head of a burst), a turn took up to 50 ms and so did the
  // answer to a short request on the same loop.
  static constexpr unsigned heldReadsPerTurn = 8;
  bool takeHeldRead() {
    if (heldReads_ == heldReadsPerTurn) return false;
    ++heldReads_;
    return true;
  }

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
  // The heap orders entries; the slot says whether one is still wanted.
  struct timerEntry {
    clock::time_point at;
    std::uint64_t order;
    timerHandle timer;
    bool operator>(const timerEntry& o) const { return at != o.at ? at > o.at : order > o.order; }
  };
  struct timerSlot {
    void (*fn)(void*) = nullptr;
    void* arg = nullptr;
    std::uint32_t generation = 1;  // of the timer it holds, or of the next one
    bool live = false;
  };
  void freeSlot(std::uint32_t slot);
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
  std::vector<timerSlot> timerSlots_;
  std::vector<std::uint32_t> freeTimerSlots_;
  std::vector<watcher*> retired_;
  char* readBuffer_ = nullptr;
  unsigned heldReads_ = 0;  // this turn
};

}  // namespace pricelist::http
