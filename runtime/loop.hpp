#pragma once
// One event loop per thread, and the seam between what a connection wants
// done with its socket and how the kernel is asked to do it. A loop runs one
// of two engines: epoll, where the loop makes each system call once the
// socket is ready, or io_uring, where the loop hands the kernel requests and
// is told when they are done. Above this header nothing knows which: a
// connection turns reading on and off and is handed the bytes that arrived,
// submits output and is told once it went, and closes; the loop also keeps
// timers and wakes from other threads.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "runtime/owned.hpp"

namespace pricelist::runtime {

enum class engineKind : unsigned char {
  automatic,  // io_uring where the kernel allows what the engine needs, else epoll
  epoll,
  uring,
};

// What a loop tells whoever owns a connected socket. Every call is made on
// the loop's thread, never from inside a call the owner made to the loop.
class streamOwner {
 public:
  // Bytes that arrived, in order; valid only during the call.
  virtual void received(std::string_view bytes) = 0;
  // The peer sends nothing more.
  virtual void peerEnded() = 0;
  // All of the output handed to send() went.
  virtual void sent() = 0;
  // The socket failed (reset or an error): nothing more goes either way.
  // Only close() is left to do.
  virtual void broken() = 0;
  // After close(): the loop refers to neither the owner nor any byte it was
  // given, so the owner may go.
  virtual void released() = 0;

 protected:
  ~streamOwner() = default;
};

// A connected socket as its loop keeps it: a few words in the owner's object
// (an idle connection holds nothing else), read and written by the loop only.
struct streamLink {
  streamOwner* owner = nullptr;
  const char* out = nullptr;  // output in flight: out[outDone, outSize)
  std::uint32_t outSize = 0;
  std::uint32_t outDone = 0;
  char* into = nullptr;  // the space of a readInto()
  std::uint32_t intoSize = 0;
  int fd = -1;
  // What the engine keeps of the socket besides: a struct of its own, made
  // in these bytes by open() (eventLoop::engineState).
  static constexpr std::size_t engineBytes = 24;
  alignas(std::uint64_t) unsigned char engine[engineBytes]{};
};
// A cache line's worth in every connection.
static_assert(sizeof(streamLink) == 64);

// What a loop tells whoever owns a listening socket.
class acceptHandler {
 public:
  // A new connection, non-blocking and closed on exec: the handler's to keep
  // or pass on, closed wherever it is dropped.
  virtual void accepted(ownedFd fd) = 0;
  // accept failed with errno `error`. True to accept again at once (room
  // was made); otherwise accepting goes on in a later turn unless paused.
  virtual bool acceptFailed(int error) = 0;

 protected:
  ~acceptHandler() = default;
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
  // The most one read takes: a client sending a megabyte head cannot hold up
  // the loop's other sockets.
  static constexpr std::size_t readBufferBytes = 16384;

  // The engine of `kind`; automatic takes io_uring when uringUsable().
  // Throws std::system_error when the engine cannot be made.
  static std::unique_ptr<eventLoop> make(engineKind kind = engineKind::automatic);
  // Whether this kernel lets the io_uring engine run: a ring of the setup it
  // needs, every operation it submits, and buffer rings. Probed once.
  static bool uringUsable();
  // Descriptors a loop of engine `kind` holds for as long as it lives
  // (automatic: of the engine make() would take).
  static unsigned descriptorsPerLoop(engineKind kind);

  virtual ~eventLoop();
  eventLoop(const eventLoop&) = delete;
  eventLoop& operator=(const eventLoop&) = delete;

  virtual engineKind engine() const = 0;

  // --- Connected sockets -------------------------------------------------
  // Where the engines do alike, the loop does it (open, readInto, send,
  // listen) and then calls the engine for the rest (engineOpen, ...): no
  // engine can leave it out, and a call is still one virtual call.

  // Takes `fd` (connected, non-blocking) into `link`, owned by `owner`, with
  // reading off. It cannot be refused: what the kernel refuses later (a
  // registration on io_uring) fails the link's operations, and the owner
  // closes. The descriptor is the loop's from here (the caller releases its
  // ownedFd into the call): close() closes it, and after detach() released()
  // gives it back. A loop that ends before either leaves it to the owner.
  void open(streamLink& link, int fd, streamOwner& owner) {
    link = streamLink{};
    link.fd = fd;
    link.owner = &owner;
    engineOpen(link);
  }
  // A standing read into the loop's own buffers, until stopReading(): each
  // arrival is handed over as it comes, at most readBufferBytes at a time
  // (on io_uring at most one receive buffer, which is smaller).
  virtual void readStanding(streamLink& link) = 0;
  // As readStanding, for one arrival only; reading is then off. Until a
  // connection has shown it sends whole requests, it is read this way: one
  // arrival is at most readBufferBytes, where a standing read may take in
  // whatever the peer has sent by the time the loop looks.
  virtual void readOneArrival(streamLink& link) = 0;
  // One read into `space`, which stays put until it is handed over; reading
  // is then off. The heavy reads of large heads go this way, at most
  // heldReadsPerTurn a turn. Not asked again, nor readInto other space,
  // until what it read was handed over: an engine that must cancel a read
  // in flight cannot tell which space the kernel wrote.
  void readInto(streamLink& link, std::span<char> space) {
    link.into = space.data();
    link.intoSize = static_cast<std::uint32_t>(std::min(space.size(), readBufferBytes));
    engineReadInto(link);
  }
  virtual void stopReading(streamLink& link) = 0;
  // Sends `bytes`, which stay put until sent() or broken(); one send at a
  // time. `last`: nothing more goes out and the owner closes once told
  // sent(); the engine may end the peer's input (FIN) right behind the
  // bytes, before it tells sent(). A client that reads the answer and
  // leaves at once then finds the end already there, and the server's end
  // of the connection, not the client's, waits out TIME_WAIT: a client
  // making connection after connection would otherwise search ever more
  // of its own waiting ports for a free one.
  void send(streamLink& link, std::string_view bytes, bool last = false) {
    link.out = bytes.data();
    link.outSize = static_cast<std::uint32_t>(bytes.size());
    link.outDone = 0;
    engineSend(link, last);
  }
  // No more output: the peer reads its end. Reading goes off.
  virtual void shutdownWrite(streamLink& link) = 0;
  // Closes the socket; released() follows once the kernel holds nothing of
  // the link, and no other call does.
  virtual void close(streamLink& link) = 0;
  // Lets go of the socket without closing it, with no output in flight:
  // reading stops, and released() follows as for close(); from then on the
  // descriptor is the owner's, to be served by another loop. Bytes the loop
  // had already taken from the socket are still handed over (received)
  // before released(); nothing else is told.
  virtual void detach(streamLink& link) = 0;

  // --- The listening socket ----------------------------------------------
  // Accepts on `fd` (shared by every loop of the process) until
  // pauseAccepting(). The accepting itself is the loop's own (acceptReady);
  // an engine only brings the listener's readiness to it.
  bool listen(int fd, acceptHandler& handler) {
    listener_ = fd;
    acceptor_ = &handler;
    return engineListen();
  }
  virtual void pauseAccepting() = 0;
  virtual void resumeAccepting() = 0;

  // Accepts a loop tries again in one turn after failures the handler made
  // room for, at most.
  static constexpr int acceptFailuresPerTurn = 64;
  // Connections a loop accepts in one turn, at most: one where other loops
  // accept from the same listener, more where it is alone (acceptReady).
  static constexpr int acceptsPerTurn = 16;
  // Whether other loops accept from the same listener as this one; set
  // before any of them runs.
  void acceptAlongside(bool others) { alone_ = !others; }

  // --- Timers, turns, waking ---------------------------------------------
  // Calls fn(arg) on the loop's thread once `delay` has passed, unless the
  // returned handle is cancelled first. Timers of equal deadline fire in the
  // order they were set; timers still pending when the loop ends never fire.
  timerHandle after(std::chrono::milliseconds delay, void (*fn)(void*), void* arg);
  // Stops a timer from firing; a handle of one that fired or was cancelled
  // already is ignored (its slot may serve another timer by then: the
  // generation tells them apart).
  void cancel(timerHandle timer);

  // Reads of heads that take more than one read are the heavy part of a
  // turn: the read that completes one parses a megabyte. A loop makes at
  // most heldReadsPerTurn of them a turn; the others wait for the next turn,
  // after the short requests that arrived meanwhile. With every granted head
  // of a burst in one turn, a turn took tens of milliseconds, and so did the
  // answer to a short request on the same loop.
  static constexpr unsigned heldReadsPerTurn = 8;

  // Called on the loop's thread at the end of every turn, and once more when
  // run() ends: whoever owns objects the turn may still have referred to
  // frees them here.
  void onTurnEnd(void (*fn)(void*), void* arg) {
    turnEndFn_ = fn;
    turnEndArg_ = arg;
  }
  // Called on the loop's thread after wake() (once for any number of wake()
  // calls since the last).
  void onWake(void (*fn)(void*), void* arg) {
    wakeFn_ = fn;
    wakeArg_ = arg;
  }

  // Runs until stop(), on the calling thread, which is the loop's from then on.
  void run();
  // Ends run() from any thread; a loop stopped before it runs returns at once.
  void stop();
  // Wakes the loop from any thread: its engine watches wakeFd().
  void wake();
  bool stopping() const { return stop_.load(std::memory_order_relaxed); }

 protected:
  // Throws std::system_error when the wake-up cannot be made.
  eventLoop();
  // An eventfd, readable once wake() was called: the engine drains it and
  // calls woken().
  int wakeFd() const { return wake_.get(); }
  // Waits until something happens or `timeout` (milliseconds, -1: none)
  // passes, and hands what happened to the owners.
  virtual void wait(int timeout) = 0;
  // On the loop's thread, once, before the first wait.
  virtual void begin() {}
  // On the loop's thread, once, after the last turn: what was asked for and
  // not yet handed to the kernel goes now (closes, most of all).
  virtual void end() {}
  // The listener is readable: accepts a connection and hands it to the
  // handler (more, up to acceptsPerTurn, when the loop accepts alone). A
  // failure goes to the handler too; when it made room (closing idle
  // connections for descriptors), room the engine makes real with
  // commitCloses(), the accept is tried again at once, else accepting stops
  // until the listener is ready again (the handler pauses accepting for a
  // back-off, or ends serving).
  void acceptReady();
  // Closes asked for so far reach the kernel now, so that their descriptors
  // are free for the next accept.
  virtual void commitCloses() {}
  // After each accept: what the handler's calls came to may be told now.
  virtual void afterAccept() {}
  int listener_ = -1;
  acceptHandler* acceptor_ = nullptr;
  bool accepting_ = false;

  // Whether one more heavy read fits in this turn's ration; takes it if so.
  bool takeHeldRead() {
    if (heldReads_ == heldReadsPerTurn) return false;
    ++heldReads_;
    return true;
  }
  void woken() {
    if (wakeFn_) wakeFn_(wakeArg_);
  }

  // The engine's own state of a link, of type State, in the link's engine
  // bytes: made by startEngineState() in open(), reached by engineState()
  // until the next open() of the link. Trivially copyable, so also trivially
  // destroyed: a released link is simply left.
  template <class State>
  static constexpr bool fitsLink =
      sizeof(State) <= streamLink::engineBytes &&
      alignof(State) <= alignof(std::uint64_t) && std::is_trivially_copyable_v<State>;
  template <class State>
  static State& startEngineState(streamLink& link) {
    static_assert(fitsLink<State>, "an engine's state must fit a link's engine bytes");
    return *::new (static_cast<void*>(link.engine)) State{};
  }
  template <class State>
  static State& engineState(streamLink& link) {
    static_assert(fitsLink<State>, "an engine's state must fit a link's engine bytes");
    return *std::launder(reinterpret_cast<State*>(link.engine));
  }

 private:
  // The engine's part of open(), readInto(), send() and listen(), called
  // only from them, once the link (or listener_) holds what they were given.
  virtual void engineOpen(streamLink& link) = 0;
  virtual void engineReadInto(streamLink& link) = 0;
  virtual void engineSend(streamLink& link, bool last) = 0;
  // Starts watching listener_ for acceptReady(); false if it cannot.
  virtual bool engineListen() = 0;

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

  void (*wakeFn_)(void*) = nullptr;
  void* wakeArg_ = nullptr;
  void (*turnEndFn_)(void*) = nullptr;
  void* turnEndArg_ = nullptr;
  std::atomic<bool> stop_{false};
  ownedFd wake_;
  std::vector<timerEntry> timers_;  // min-heap on (at, order)
  std::uint64_t timerOrder_ = 0;
  std::vector<timerSlot> timerSlots_;
  std::vector<std::uint32_t> freeTimerSlots_;
  unsigned heldReads_ = 0;  // this turn
  bool alone_ = true;       // the only loop on its listener
};

}  // namespace pricelist::runtime
