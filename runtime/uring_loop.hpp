#pragma once
// The completion engine: one io_uring ring per loop thread. Receives come
// from a ring of provided buffers, so an idle connection holds none; output
// is sent straight from where its owner keeps it; everything a turn asks for
// is submitted by the one system call that waits for the next turn's
// completions (a loop with no connection sleeps in epoll_wait instead:
// sleepIdle). The ring is restricted to the operations the engine submits
// (allowedOperations in uring_setup.cpp): nothing else, an open or a connect
// say, can pass through it, which matters because ring operations are not
// seen by the process's system-call filter.

#include <liburing.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "runtime/loop.hpp"
#include "runtime/owned.hpp"

namespace pricelist::runtime {

class uringLoop final : public eventLoop {
 public:
  uringLoop();
  ~uringLoop() override;

  engineKind engine() const override { return engineKind::uring; }

  void readStanding(streamLink& link) override;
  void readOneArrival(streamLink& link) override;
  void stopReading(streamLink& link) override;
  void shutdownWrite(streamLink& link) override;
  void close(streamLink& link) override;
  void detach(streamLink& link) override;

  void pauseAccepting() override;
  void resumeAccepting() override;

 private:
  // Tests reach the ring and the links' registered files through it; it is
  // defined by them alone.
  friend struct uringLoopTestAccess;

  // What the engine keeps of each socket, in its link.
  struct linkState {
    std::uint16_t flags = 0;     // what reading is wanted, what the kernel holds
    std::uint16_t inFlight = 0;  // requests the kernel still holds
    std::uint32_t slot = 0;      // its registered file, plus one; 0: none
  };
  static linkState& state(streamLink& link) { return engineState<linkState>(link); }

  void engineOpen(streamLink& link) override;
  void engineReadInto(streamLink& link) override;
  void engineSend(streamLink& link, bool last) override;
  bool engineListen() override;
  void begin() override;
  void end() override;
  void wait(int timeout) override;
  io_uring_sqe* entry();
  // What an entry for a link names: its socket, or something else (a
  // cancel, a registered file).
  enum class aim : bool { elsewhere, socket };
  template <class Prepare>
  void submit(streamLink& link, std::uint64_t tag, aim at, Prepare prepare);
  template <class Prepare>
  void submit(std::uint64_t data, Prepare prepare);
  void dropFile(streamLink& link);
  std::uint16_t armedFor(std::uint16_t mode) const;
  void arm(streamLink& link);
  void want(streamLink& link, std::uint16_t mode);
  void cancelReceive(streamLink& link);
  void sendRest(streamLink& link);
  void armAccept();
  bool sleepIdle(int timeout);
  bool mayPark(int timeout) const;
  void park();
  bool reap();
  void commitCloses() override;
  void armWake();
  // Whether it was news to an owner or to the loop, not only the ring's
  // bookkeeping.
  bool onCompletion(const io_uring_cqe& cqe);
  void onReceive(streamLink& link, const io_uring_cqe& cqe);
  void onSend(streamLink& link, int result);
  void deliverHeavy(streamLink& link, int result);
  void settle(streamLink& link);
  void recycle(unsigned bufferId);
  static void trimBuffers(void* self);
  char* bufferAt(unsigned id) const;

  io_uring ring_{};
  bool begun_ = false;
  // The buffer ring and the buffers' memory, the epoll instances below and
  // the loop's wake-up (eventLoop's) are let go of by their owners, after
  // the ring (see ringExit).
  ownedMapping bufferRing_;
  ownedMapping bufferSpace_;
  io_uring_buf_ring* buffers_ = nullptr;
  char* bufferMemory_ = nullptr;
  unsigned recycled_ = 0;  // buffers given back since the ring was last told
  // A timer will give the buffers' pages back unless receives keep coming.
  bool trimArmed_ = false;
  bool workDeferred_ = false;  // IORING_SETUP_DEFER_TASKRUN: see trimBuffers
  bool receivedSinceTrim_ = false;
  std::uint64_t wakeCount_ = 0;  // read from the loop's wake-up
  ownedFd listenWatch_;          // an epoll instance of its own, for a listener
  int watching_ = -1;            // the instance holding the listener: its own or another loop's
  bool acceptArmed_ = false;
  // Where the loop sleeps while it has no connection: its wake-up and the
  // listener, watched by an epoll instance of its own (sleepIdle).
  ownedFd idleWatch_;
  bool idleListening_ = false;   // the listener is in idleWatch_
  bool parked_ = false;          // the ring's watch of the listener is withdrawn for it
  std::uint32_t linksOpen_ = 0;  // opened and not yet released
  std::uint32_t closing_ = 0;    // of them, closed or detached by their owners
  // A wake-up or a ready listener seen in this batch, acted on after it.
  bool wokenDue_ = false;
  bool acceptDue_ = false;
  bool multishot_ = true;  // the kernel takes multishot receives
  // Receives to arm again once buffers are back (the ring ran out).
  std::vector<streamLink*> starved_;
  std::vector<streamLink*> starvedNow_;
  // Let go of with nothing in flight (detached): released at the start of
  // the next turn.
  std::vector<streamLink*> closedNow_;
  std::vector<streamLink*> releasing_;
  // Last outputs sent by a plain system call, told sent() next turn.
  std::vector<streamLink*> sentNow_;
  std::vector<streamLink*> sendingNow_;
  // Registered files for connections: the ring's own reference to a
  // socket, so that no operation on it looks its descriptor up. The first
  // slotsUsed_ of them have been used; those of them free again are listed.
  // With none free, a connection's operations name its descriptor.
  std::uint32_t slotCount_ = 0;
  std::uint32_t slotsUsed_ = 0;
  std::vector<std::uint32_t> freeSlots_;
  // Heavy reads done by the kernel but not yet handed over: a turn hands
  // over heldReadsPerTurn at most.
  std::vector<std::pair<streamLink*, int>> heavy_;
  // Exits the ring when the loop goes, or when its constructor fails after
  // the ring was made; declared last, so it runs before the owners above
  // let go of what the ring may still refer to.
  struct ringExit {
    io_uring* ring = nullptr;
    void exit() {
      if (ring) io_uring_queue_exit(std::exchange(ring, nullptr));
    }
    ~ringExit() { exit(); }
  } ringExit_;
};

}  // namespace pricelist::runtime
