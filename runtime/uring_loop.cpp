// The completion engine at work: what an owner asks of its socket becomes
// entries on the loop's ring, and what completes becomes what it is told.

#include "runtime/uring_loop.hpp"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/socket.h>

#include <cerrno>
#include <mutex>
#include <system_error>

#include "runtime/uring_setup.hpp"
#include "runtime/uring_tags.hpp"

#if defined(__SANITIZE_THREAD__)
// The sanitizers' hook for a close made by a system call they do not
// intercept (compiler-rt's sanitizer/linux_syscall_hooks.h, which GCC does
// not install).
extern "C" void __sanitizer_syscall_pre_impl_close(long fd);  // NOLINT(bugprone-reserved-identifier)
#endif

namespace pricelist::runtime {

namespace {

// Provided receive buffers: requests are short, so 4 KiB each, and enough
// for the connections that send in a usual turn (in a turn with more, the
// ring runs dry and their receives are armed again once buffers are back).
// Each receive lands in the next buffer round the ring: with 512 whose
// starts are a line more than their size apart, the kernel's copy into them
// took less time than with 1,024 packed at 4 KiB (bench/README.md), likely
// because fewer of the lines it writes are out of the cache. Their pages
// are touched as receives use them, and go back to the kernel once the loop
// has received nothing for a while, trimAfterIdle (trimBuffers): an idle
// loop holds none.
constexpr unsigned bufferCount = 512;
constexpr unsigned bufferBytes = 4096;
constexpr unsigned bufferStride = bufferBytes + 64;
constexpr std::size_t bufferMemoryBytes = std::size_t{bufferCount} * bufferStride;
constexpr std::size_t bufferRingBytes = sizeof(io_uring_buf) * bufferCount;
using uringSetup::bufferGroup;
// A loop that received nothing for this long (to twice it) gives its
// buffers' pages back: soon enough that a service idle between bursts of
// clients holds none, long enough that steady traffic never pays for it.
constexpr std::chrono::milliseconds trimAfterIdle{250};

// What an idle loop's epoll instance tells apart (sleepIdle).
constexpr std::uint64_t idleWakeUp = 0;
constexpr std::uint64_t idleListener = 1;

// A link's flags (linkState): what reading the owner wants, and what the
// kernel holds.
enum : std::uint16_t {
  wantStanding = 1,
  wantOneArrival = 2,
  wantInto = 4,
  wanted = wantStanding | wantOneArrival | wantInto,
  armedStanding = 8,  // a multishot receive
  armedOnce = 16,     // one receive into a provided buffer
  armedInto = 32,     // one receive into link.into
  armed = armedStanding | armedOnce | armedInto,
  cancelling = 64,      // the receive armed is being cancelled
  sendInFlight = 128,   // a send the kernel has not completed
  closedByOwner = 256,  // the owner closed it; nothing more is armed
  handedBack = 512,     // the owner was told released(): the link is its own again
  detached = 1024,      // closed, but only to the loop: the descriptor stays open
  endAfterSend = 2048,  // the output in flight is the last: the end follows it
};

}  // namespace

namespace {

// ThreadSanitizer follows descriptors through the calls it intercepts and
// cannot see the ring's close: the next thread the kernel gives the number
// to would seem to race the accept that made it. It is told here, as the
// close is asked for: the kernel closes no sooner, and the loop makes no
// call on the descriptor after it.
void closedByRing([[maybe_unused]] int fd) {
#if defined(__SANITIZE_THREAD__)
  __sanitizer_syscall_pre_impl_close(fd);
#endif
}

struct sharedWatch {
  int listener;
  int watch;
  unsigned loops;
};
std::mutex sharedWatchesMutex;
std::vector<sharedWatch> sharedWatches;

// The instance watching `listener`, `own` made so if none does yet; -1 when
// it cannot hold the listener.
int shareWatch(int listener, int own) {
  std::lock_guard lock(sharedWatchesMutex);
  for (sharedWatch& w : sharedWatches) {
    if (w.listener == listener) {
      ++w.loops;
      return w.watch;
    }
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  if (own < 0 || ::epoll_ctl(own, EPOLL_CTL_ADD, listener, &ev) != 0) return -1;
  sharedWatches.push_back({listener, own, 1});
  return own;
}

// The instance's first owner goes with the last of its loops: the loops of
// a server end together, once none of them runs.
void leaveWatch(int listener) {
  std::lock_guard lock(sharedWatchesMutex);
  std::erase_if(sharedWatches, [&](sharedWatch& w) { return w.listener == listener && --w.loops == 0; });
}

}  // namespace

uringLoop::uringLoop() {
  if (int r = uringSetup::make(ring_, workDeferred_); r < 0) {
    throw std::system_error(-r, std::system_category(), "io_uring_setup");
  }
  ringExit_.ring = &ring_;
  // What is made from here on is let go of by its owner should a later step
  // fail (the ring by ringExit_).
  errno = 0;
  listenWatch_ = ownedFd(::epoll_create1(EPOLL_CLOEXEC));
  int code = listenWatch_ ? 0 : errno;
  idleWatch_ = ownedFd(::epoll_create1(EPOLL_CLOEXEC));
  if (!code && !idleWatch_) code = errno;
  if (!code) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = idleWakeUp;
    if (::epoll_ctl(idleWatch_.get(), EPOLL_CTL_ADD, wakeFd(), &ev) != 0) code = errno;
  }
  bufferRing_ = ownedMapping(bufferRingBytes);
  if (!code && !bufferRing_) code = errno;
  bufferSpace_ = ownedMapping(bufferMemoryBytes);
  if (!code && !bufferSpace_) code = errno;
  if (code) throw std::system_error(code, std::system_category(), "io_uring buffers");
  buffers_ = reinterpret_cast<io_uring_buf_ring*>(bufferRing_.get());
  bufferMemory_ = bufferSpace_.get();
  int files = uringSetup::registerAndRestrict(ring_, buffers_, bufferCount);
  if (files < 0) throw std::system_error(-files, std::system_category(), "io_uring_register");
  slotCount_ = static_cast<std::uint32_t>(files);
  io_uring_buf_ring_init(buffers_);
  for (unsigned i = 0; i < bufferCount; ++i) {
    io_uring_buf_ring_add(buffers_, bufferAt(i), bufferBytes, static_cast<unsigned short>(i),
                          io_uring_buf_ring_mask(bufferCount), static_cast<int>(i));
  }
  io_uring_buf_ring_advance(buffers_, bufferCount);
}

uringLoop::~uringLoop() {
  // Closing the ring ends whatever it still holds; the owners let go of the
  // rest after it.
  ringExit_.exit();
  if (watching_ >= 0) leaveWatch(listener_);
}

// The ring is enabled by the thread that runs the loop: with a single
// issuer, that thread is the only one that may submit from then on.
void uringLoop::begin() {
  if (begun_) return;
  begun_ = true;
  if (int r = uringSetup::enable(ring_); r < 0)
    throw std::system_error(-r, std::system_category(), "io_uring enable");
  armWake();
  if (accepting_) armAccept();
}

// Closes submitted now run at once: no descriptor is left open by a close
// the loop asked for in its last turn.
void uringLoop::end() {
  if (begun_) io_uring_submit(&ring_);
}

io_uring_sqe* uringLoop::entry() {
  io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
  while (!sqe) {
    // Full: rare, a turn of more than a thousand requests. Hand them over
    // now; their completions wait in the completion ring.
    io_uring_submit(&ring_);
    sqe = io_uring_get_sqe(&ring_);
  }
  return sqe;
}

// Every entry for a link: made by `prepare`, naming the link's socket by its
// registered file where it has one if `at` is socket (the kernel then takes
// no reference per operation), tagged with the link, and counted in flight
// until its completion.
template <class Prepare>
void uringLoop::submit(streamLink& link, std::uint64_t tag, aim at, Prepare prepare) {
  linkState& s = state(link);
  io_uring_sqe* sqe = entry();
  prepare(sqe);
  if (at == aim::socket && s.slot) {
    sqe->fd = static_cast<int>(s.slot - 1);
    sqe->flags |= IOSQE_FIXED_FILE;
  }
  io_uring_sqe_set_data64(sqe, tagged(&link, tag));
  ++s.inFlight;
}

// An entry of no link: a watch of the listener, the wake-up's read.
template <class Prepare>
void uringLoop::submit(std::uint64_t data, Prepare prepare) {
  io_uring_sqe* sqe = entry();
  prepare(sqe);
  io_uring_sqe_set_data64(sqe, data);
}

void uringLoop::engineOpen(streamLink& link) {
  linkState& s = startEngineState<linkState>(link);
  ++linksOpen_;
  if (!freeSlots_.empty()) {
    s.slot = freeSlots_.back() + 1;
    freeSlots_.pop_back();
  } else if (slotsUsed_ < slotCount_) {
    s.slot = ++slotsUsed_;
  }
  if (s.slot) {
    // The ring takes its own reference to the socket here; the entries
    // after this one in the turn, which name the slot, are issued after it.
    // Should the update fail, they fail too, and the connection closes.
    submit(link, tagOther, aim::elsewhere, [&](io_uring_sqe* sqe) {
      io_uring_prep_files_update(sqe, &link.fd, 1, static_cast<int>(s.slot - 1));
    });
  }
}

void uringLoop::want(streamLink& link, std::uint16_t mode) {
  linkState& s = state(link);
  if (s.flags & closedByOwner) return;
  s.flags = static_cast<std::uint16_t>((s.flags & ~wanted) | mode);
  std::uint16_t fits = armedFor(mode);
  std::uint16_t now = s.flags & armed;
  if (now == fits && !(s.flags & cancelling)) return;
  // A receive of another kind is in flight: once it is cancelled (its last
  // completion says so), the wanted one is armed.
  if (now) return cancelReceive(link);
  arm(link);
}

void uringLoop::readStanding(streamLink& link) { want(link, wantStanding); }
void uringLoop::readOneArrival(streamLink& link) { want(link, wantOneArrival); }
void uringLoop::engineReadInto(streamLink& link) {
  // A read into other space may still be in flight: it is cancelled first.
  if (state(link).flags & armedInto) cancelReceive(link);
  want(link, wantInto);
}
void uringLoop::stopReading(streamLink& link) { want(link, 0); }

// The receive that serves a reading mode (none for 0).
std::uint16_t uringLoop::armedFor(std::uint16_t mode) const {
  switch (mode) {
    case wantStanding: return multishot_ ? armedStanding : armedOnce;
    case wantOneArrival: return armedOnce;
    case wantInto: return armedInto;
    default: return 0;
  }
}

void uringLoop::arm(streamLink& link) {
  linkState& s = state(link);
  std::uint16_t mode = s.flags & wanted;
  if (!mode || (s.flags & (armed | closedByOwner))) return;
  const std::uint16_t kind = armedFor(mode);
  s.flags |= kind;
  submit(link, tagReceive, aim::socket, [&](io_uring_sqe* sqe) {
    if (kind == armedInto) return io_uring_prep_recv(sqe, link.fd, link.into, link.intoSize, 0);
    if (kind == armedStanding) {
      io_uring_prep_recv_multishot(sqe, link.fd, nullptr, 0, 0);
    } else {
      io_uring_prep_recv(sqe, link.fd, nullptr, bufferBytes, 0);
    }
    sqe->flags |= IOSQE_BUFFER_SELECT;
    sqe->buf_group = bufferGroup;
  });
}

void uringLoop::cancelReceive(streamLink& link) {
  linkState& s = state(link);
  if (!(s.flags & armed) || (s.flags & cancelling)) return;
  submit(link, tagOther, aim::elsewhere,
         [&](io_uring_sqe* sqe) { io_uring_prep_cancel64(sqe, tagged(&link, tagReceive), 0); });
  s.flags |= cancelling;
}

// The last output of a connection goes out by a plain system call where the
// socket takes it whole, with the end right behind it: sent through the ring
// it would leave a turn later, and the end with the close a turn after that,
// by when a client that reads the answer and leaves has closed first (its
// side then waits out TIME_WAIT, and a client making one connection after
// another spends its time searching for a free port), and one that reads to
// the end has waited two turns for it. What the socket does not take goes
// through the ring, and the end follows once it went.
void uringLoop::engineSend(streamLink& link, bool last) {
  linkState& s = state(link);
  if (s.flags & closedByOwner) return;
  s.flags |= sendInFlight;
  if (last) {
    s.flags |= endAfterSend;
    ssize_t n = ::send(link.fd, link.out, link.outSize, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(link.outSize)) {
      ::shutdown(link.fd, SHUT_WR);
      s.flags &= static_cast<std::uint16_t>(~(sendInFlight | endAfterSend));
      link.out = nullptr;
      ++s.inFlight;  // held until the owner is told, next turn
      sentNow_.push_back(&link);
      return;
    }
    if (n > 0) link.outDone = static_cast<std::uint32_t>(n);
  }
  sendRest(link);
}

// With MSG_WAITALL the kernel itself goes on after a partial send; what a
// short completion leaves is sent on from onSend.
void uringLoop::sendRest(streamLink& link) {
  submit(link, tagSend, aim::socket, [&](io_uring_sqe* sqe) {
    io_uring_prep_send(sqe, link.fd, link.out + link.outDone, link.outSize - link.outDone,
                       MSG_NOSIGNAL | MSG_WAITALL);
  });
}

void uringLoop::shutdownWrite(streamLink& link) {
  if (state(link).flags & closedByOwner) return;
  stopReading(link);
  submit(link, tagOther, aim::socket,
         [&](io_uring_sqe* sqe) { io_uring_prep_shutdown(sqe, link.fd, SHUT_WR); });
}

// What is in flight is cancelled; the owner hears released() once the last
// of it has completed, so nothing the kernel still reads or fills goes first.
void uringLoop::close(streamLink& link) {
  linkState& s = state(link);
  if (s.flags & closedByOwner) return;
  cancelReceive(link);
  if (s.flags & sendInFlight) {
    submit(link, tagOther, aim::elsewhere,
           [&](io_uring_sqe* sqe) { io_uring_prep_cancel64(sqe, tagged(&link, tagSend), 0); });
  }
  s.flags = static_cast<std::uint16_t>((s.flags & ~wanted) | closedByOwner);
  ++closing_;
  // The ring's reference goes too; the slot is free once released.
  dropFile(link);
  closedByRing(link.fd);
  submit(link, tagOther, aim::elsewhere, [&](io_uring_sqe* sqe) { io_uring_prep_close(sqe, link.fd); });
}

// The receive is cancelled and the ring's own reference to the socket
// dropped; bytes a receive took meanwhile are still handed over.
void uringLoop::detach(streamLink& link) {
  linkState& s = state(link);
  if (s.flags & closedByOwner) return;
  cancelReceive(link);
  s.flags = static_cast<std::uint16_t>((s.flags & ~wanted) | closedByOwner | detached);
  ++closing_;
  dropFile(link);
  if (s.inFlight == 0) closedNow_.push_back(&link);
}

void uringLoop::dropFile(streamLink& link) {
  linkState& s = state(link);
  if (!s.slot) return;
  submit(link, tagOther, aim::elsewhere,
         [&](io_uring_sqe* sqe) { io_uring_prep_close_direct(sqe, s.slot - 1); });
}

// The listener is watched through an epoll instance, which the rings poll:
// a request in flight on the listener itself would hold its socket open past
// the process's end, until the kernel has torn the ring down (a restarted
// service could not bind for tens of milliseconds, and clients were let into
// a backlog that no one would accept). The loops of a listener share one
// instance, the first one's, and poll it exclusively, so that a new
// connection wakes one loop: epoll's own EPOLLEXCLUSIVE chooses among tasks
// waiting in epoll_wait, and a ring's poll is not one, so with an instance
// per loop every loop woke for every connection. A loop sleeping in
// epoll_wait is such a task: the loop's idle instance holds the listener
// exclusively too (sleepIdle).
bool uringLoop::engineListen() {
  watching_ = shareWatch(listener_, listenWatch_.get());
  if (watching_ < 0) return false;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLEXCLUSIVE;
  ev.data.u64 = idleListener;
  idleListening_ = ::epoll_ctl(idleWatch_.get(), EPOLL_CTL_ADD, listener_, &ev) == 0;
  accepting_ = true;
  if (begun_) armAccept();
  return true;
}

void uringLoop::armAccept() {
  if (acceptArmed_ || parked_ || !accepting_ || watching_ < 0) return;
  submit(tagAccept,
         [&](io_uring_sqe* sqe) { io_uring_prep_poll_add(sqe, watching_, POLLIN | EPOLLEXCLUSIVE); });
  acceptArmed_ = true;
}

void uringLoop::pauseAccepting() {
  accepting_ = false;
  if (!acceptArmed_ || !begun_) return;
  submit(tagged(nullptr, tagOther), [](io_uring_sqe* sqe) { io_uring_prep_poll_remove(sqe, tagAccept); });
}

void uringLoop::resumeAccepting() {
  accepting_ = true;
  if (begun_) armAccept();
}

// Room made for a failed accept is made by closes this ring has not handed
// to the kernel yet: handed now, they free their descriptors at once.
void uringLoop::commitCloses() { io_uring_submit(&ring_); }

void uringLoop::armWake() {
  submit(tagWake,
         [&](io_uring_sqe* sqe) { io_uring_prep_read(sqe, wakeFd(), &wakeCount_, sizeof wakeCount_, 0); });
}

char* uringLoop::bufferAt(unsigned id) const { return bufferMemory_ + std::size_t{id} * bufferStride; }

// On a ring whose task work is deferred to its waits, the kernel fills a
// provided buffer only inside this thread's ring calls (a receive's copy is
// that task work, or is made as the entry is submitted), so between them the
// loop may drop the pages of every buffer: a receive that takes one later
// finds a fresh page. A ring without deferred task work may run it on any
// return of the thread to user space, so its buffers are never trimmed.
void uringLoop::trimBuffers(void* self) {
  auto& loop = *static_cast<uringLoop*>(self);
  if (std::exchange(loop.receivedSinceTrim_, false)) {
    loop.after(trimAfterIdle, &uringLoop::trimBuffers, self);
    return;
  }
  ::madvise(loop.bufferMemory_, bufferMemoryBytes, MADV_DONTNEED);
  loop.trimArmed_ = false;
}

void uringLoop::recycle(unsigned bufferId) {
  receivedSinceTrim_ = true;
  if (!trimArmed_ && workDeferred_) {
    trimArmed_ = true;
    after(trimAfterIdle, &uringLoop::trimBuffers, this);
  }
  io_uring_buf_ring_add(buffers_, bufferAt(bufferId), bufferBytes, static_cast<unsigned short>(bufferId),
                        io_uring_buf_ring_mask(bufferCount), static_cast<int>(recycled_++));
}

void uringLoop::wait(int timeout) {
  // Heavy reads the last turn could not hand over go first, as far as this
  // turn's ration allows; with some left, the loop does not sleep.
  std::size_t handed = 0;
  while (handed < heavy_.size() && takeHeldRead()) {
    auto [link, result] = heavy_[handed++];
    --state(*link).inFlight;  // the hold taken when it was put off
    deliverHeavy(*link, result);
  }
  heavy_.erase(heavy_.begin(), heavy_.begin() + static_cast<std::ptrdiff_t>(handed));
  if (!heavy_.empty()) timeout = 0;
  // Last outputs the socket took at once: their owners close now, and the
  // closes go with this turn's submission.
  if (!sentNow_.empty()) {
    sendingNow_.swap(sentNow_);
    for (streamLink* link : sendingNow_) {
      linkState& s = state(*link);
      --s.inFlight;
      if (s.flags & closedByOwner) {
        settle(*link);
      } else {
        link->owner->sent();
      }
    }
    sendingNow_.clear();
  }
  if (!closedNow_.empty()) {
    releasing_.swap(closedNow_);
    for (streamLink* link : releasing_) settle(*link);
    releasing_.clear();
  }

  if (!sleepIdle(timeout)) {
    if (parked_ && linksOpen_ != closing_) {
      // A connection to serve: the ring watches the listener again.
      parked_ = false;
      armAccept();
    } else if (!parked_ && linksOpen_ == closing_ && mayPark(timeout)) {
      // Only closes are left: the watch goes with them, so that the loop
      // sleeps in epoll_wait after them without another ring call.
      park();
    }
    io_uring_cqe* cqe = nullptr;
    int r;
    if (timeout < 0) {
      r = io_uring_submit_and_wait(&ring_, 1);
    } else {
      __kernel_timespec ts{};
      ts.tv_sec = timeout / 1000;
      ts.tv_nsec = static_cast<long long>(timeout % 1000) * 1000000;
      r = io_uring_submit_and_wait_timeout(&ring_, &cqe, 1, &ts, nullptr);
    }
    (void)r;  // a timeout, a signal: the completions there are, if any, are handled
    reap();
  }
  // The ring has already taken in the bytes of this batch's receives: until
  // their owners have them, a connection whose request has come looks idle
  // to a peek at its socket. Accepts and wake-ups, either of which may make
  // room by closing idle connections, wait until the batch is handed over.
  if (wokenDue_) {
    wokenDue_ = false;
    woken();
  }
  if (acceptDue_) {
    // A listener still ready completes the watch armed again at once.
    acceptDue_ = false;
    acceptReady();
    armAccept();
  }
  if (recycled_) {
    io_uring_buf_ring_advance(buffers_, static_cast<int>(recycled_));
    recycled_ = 0;
  }
  // Receives that ended for want of a buffer go on now that some are back.
  if (!starved_.empty()) {
    starvedNow_.swap(starved_);
    for (streamLink* link : starvedNow_) {
      --state(*link).inFlight;  // the hold taken when it starved
      settle(*link);
    }
    starvedNow_.clear();
  }
}

bool uringLoop::onCompletion(const io_uring_cqe& cqe) {
  std::uint64_t data = cqe.user_data;
  streamLink* link = linkOf(data);
  switch (data & tagMask) {
    case tagAccept:
      acceptArmed_ = false;
      if (cqe.res >= 0 && accepting_) {
        acceptDue_ = true;
        return true;
      }
      // A watch the ring refused cannot be cured by watching again.
      if (cqe.res < 0 && cqe.res != -ECANCELED && cqe.res != -ENOENT && accepting_ &&
          !acceptor_->acceptFailed(-cqe.res)) {
        return true;
      }
      armAccept();
      return !parked_;
    case tagWake:
      if (!stopping()) armWake();
      wokenDue_ = true;
      return true;
    case tagOther:
      if (!link) return false;  // a watch of the listener removed
      --state(*link).inFlight;
      break;
    case tagReceive: onReceive(*link, cqe); break;
    case tagSend:
      --state(*link).inFlight;
      onSend(*link, cqe.res);
      break;
  }
  settle(*link);
  return true;
}

// Every completion there is, handed on; whether any was news.
bool uringLoop::reap() {
  unsigned head;
  unsigned seen = 0;
  bool news = false;
  io_uring_cqe* cqe;
  io_uring_for_each_cqe(&ring_, head, cqe) {
    news |= onCompletion(*cqe);
    ++seen;
  }
  io_uring_cq_advance(&ring_, seen);
  return news;
}

// A loop with no connection sleeps in epoll_wait, on an instance of its own
// that holds its wake-up and, exclusively, the listener; the ring's watch of
// the listener is withdrawn meanwhile. A new connection then wakes the first
// such loop in the listener's queue, the same one each time it is idle, as
// on the epoll engine: the rings' watches take turns (each goes back to the
// end of the queue when armed again), so an idle service had each
// connection wake the CPU that had slept longest, and answered a client
// making one connection after another later than the epoll engine did.
// Loops with connections keep the ring's watch: under load they share the
// new connections as before. False when the loop does not sleep so, or
// found news before it slept; true once it has slept and taken what came.
bool uringLoop::sleepIdle(int timeout) {
  if (linksOpen_ != 0 || !mayPark(timeout)) return false;
  if (!parked_) park();
  // With nothing to hand over, a ring whose task work is deferred can have
  // completed nothing since its last call but the wake-up's read, which
  // leaves the wake-up readable for epoll_wait until it runs.
  if (io_uring_sq_ready(&ring_) != 0 || !workDeferred_) io_uring_submit_and_get_events(&ring_);
  if (reap()) return true;
  epoll_event events[2];
  int n = ::epoll_wait(idleWatch_.get(), events, 2, timeout);
  // Woken, timed out or interrupted: the wake-up's read, and whatever else
  // completed meanwhile, are taken now. A ready listener alone needs no
  // ring call: what completed goes with the next turn's submission.
  bool take = n <= 0;
  for (int i = 0; i < n; ++i) {
    if (events[i].data.u64 != idleListener) {
      take = true;
    } else if (accepting_) {
      acceptDue_ = true;
    }
  }
  if (take) {
    io_uring_get_events(&ring_);
    reap();
  }
  return true;
}

bool uringLoop::mayPark(int timeout) const {
  return timeout != 0 && idleListening_ && accepting_ && heavy_.empty() && starved_.empty();
}

void uringLoop::park() {
  parked_ = true;
  if (acceptArmed_) {
    submit(tagged(nullptr, tagOther), [](io_uring_sqe* sqe) { io_uring_prep_poll_remove(sqe, tagAccept); });
  }
}

void uringLoop::onReceive(streamLink& link, const io_uring_cqe& cqe) {
  linkState& s = state(link);
  const bool more = cqe.flags & IORING_CQE_F_MORE;
  const std::uint16_t kind = s.flags & armed;
  if (!more) {
    --s.inFlight;
    s.flags &= static_cast<std::uint16_t>(~(armed | cancelling));
  }
  int result = cqe.res;
  if (cqe.flags & IORING_CQE_F_BUFFER) {
    unsigned id = cqe.flags >> IORING_CQE_BUFFER_SHIFT;
    if (result > 0 && (s.flags & (closedByOwner | detached)) != closedByOwner) {
      if (kind == armedOnce) s.flags &= static_cast<std::uint16_t>(~wantOneArrival);
      link.owner->received({bufferAt(id), static_cast<std::size_t>(result)});
    }
    recycle(id);
    return;
  }
  if (s.flags & closedByOwner) return;
  if (kind == armedInto && result > 0) {
    // The read is done: nothing more may go into its space until the owner
    // has taken what is there and asked again.
    s.flags &= static_cast<std::uint16_t>(~wantInto);
    // Parsing what a heavy read completes is the dear part of a turn.
    if (takeHeldRead()) return deliverHeavy(link, result);
    ++s.inFlight;  // held until handed over
    heavy_.emplace_back(&link, result);
    return;
  }
  if (result == 0) {
    s.flags &= static_cast<std::uint16_t>(~wanted);
    return link.owner->peerEnded();
  }
  if (result == -ENOBUFS) {
    // The kernel had no buffer left for it: armed again once some are back.
    ++s.inFlight;
    starved_.push_back(&link);
    return;
  }
  if (result == -EINVAL && kind == armedStanding) {
    multishot_ = false;  // a kernel without multishot receives
    return;
  }
  if (result < 0 && result != -ECANCELED && result != -EAGAIN && result != -EINTR) {
    s.flags &= static_cast<std::uint16_t>(~wanted);
    link.owner->broken();
  }
}

void uringLoop::deliverHeavy(streamLink& link, int result) {
  linkState& s = state(link);
  if (s.flags & closedByOwner) return settle(link);
  s.flags &= static_cast<std::uint16_t>(~wantInto);
  link.owner->received({link.into, static_cast<std::size_t>(result)});
  settle(link);
}

void uringLoop::onSend(streamLink& link, int result) {
  linkState& s = state(link);
  if (s.flags & closedByOwner) return;
  if (result > 0) {
    link.outDone += static_cast<std::uint32_t>(result);
    if (link.outDone < link.outSize) return sendRest(link);
    if (s.flags & endAfterSend) ::shutdown(link.fd, SHUT_WR);
    s.flags &= static_cast<std::uint16_t>(~(sendInFlight | endAfterSend));
    link.out = nullptr;
    return link.owner->sent();
  }
  s.flags &= static_cast<std::uint16_t>(~sendInFlight);
  link.owner->broken();
}

// After a completion: a closed link with nothing in flight is released; an
// open one whose receive ended is armed again if reading is still wanted.
void uringLoop::settle(streamLink& link) {
  linkState& s = state(link);
  if (s.flags & closedByOwner) {
    if (s.inFlight == 0 && !(s.flags & handedBack)) {
      s.flags |= handedBack;
      if (s.slot) freeSlots_.push_back(std::exchange(s.slot, 0) - 1);
      // Released here: not again from the list, once the owner has gone.
      std::erase(closedNow_, &link);
      --linksOpen_;
      --closing_;
      link.owner->released();
    }
    return;
  }
  if (!(s.flags & armed)) arm(link);
}

}  // namespace pricelist::runtime
