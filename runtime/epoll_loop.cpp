#include "runtime/epoll_loop.hpp"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <new>
#include <system_error>

namespace pricelist::runtime {

namespace {

constexpr int maxEventsPerTurn = 256;
// A long answer sends at most this much a turn before the loop's other
// sockets get theirs (the first send of a turn goes out whatever its size):
// a client reading a page of a million rows cannot hold up a short answer.
// A share this size kept /create's tail wait low beside large pages in flight,
// with no loss of a page's own rate (bench/README.md).
constexpr std::uint32_t sendBytesPerTurn = 32768;

// A link's flags (linkState).
enum : std::uint16_t {
  reading = 1,      // read into the loop's buffer when readable
  readingInto = 2,  // one read into link.into when readable
  sending = 4,      // out[outDone, outSize) waits for the socket
  closed = 8,
  registered = 16,  // known to epoll
  queued = 32,      // on the ready list
  // What the owner is still to be told, on the ready list.
  toldSent = 64,
  toldBroken = 128,
  toldReleased = 256,
  once = 512,  // reading goes off after one read
};

// The wake-up's and the listener's registrations carry these instead of a link.
char wakeTag;
char listenerTag;

}  // namespace

epollLoop::epollLoop() {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0) throw std::system_error(errno, std::system_category(), "epoll_create1");
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = &wakeTag;
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wakeFd(), &ev);
  readBuffer_ = static_cast<char*>(std::malloc(readBufferBytes));
  if (!readBuffer_) {
    ::close(epoll_);
    throw std::bad_alloc();
  }
}

epollLoop::~epollLoop() {
  std::free(readBuffer_);
  ::close(epoll_);
}

void epollLoop::engineOpen(streamLink& link) { startEngineState<linkState>(link); }

// Interest follows the flags; epoll is told only of a change.
void epollLoop::watch(streamLink& link) {
  linkState& s = state(link);
  if (s.flags & closed) return;
  std::uint32_t want =
      ((s.flags & (reading | readingInto)) ? EPOLLIN : 0u) | ((s.flags & sending) ? EPOLLOUT : 0u);
  if ((s.flags & registered) && want == s.interest) return;
  epoll_event ev{};
  ev.events = want;
  ev.data.ptr = &link;
  if (s.flags & registered) {
    ::epoll_ctl(epoll_, EPOLL_CTL_MOD, link.fd, &ev);
  } else if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, link.fd, &ev) == 0) {
    s.flags |= registered;
  } else {
    return queue(link, toldBroken);
  }
  s.interest = want;
}

void epollLoop::readStanding(streamLink& link) {
  linkState& s = state(link);
  s.flags = static_cast<std::uint16_t>((s.flags & ~(readingInto | once)) | reading);
  watch(link);
}

void epollLoop::readOneArrival(streamLink& link) {
  linkState& s = state(link);
  s.flags = static_cast<std::uint16_t>((s.flags & ~readingInto) | reading | once);
  watch(link);
}

void epollLoop::engineReadInto(streamLink& link) {
  linkState& s = state(link);
  s.flags = static_cast<std::uint16_t>((s.flags & ~(reading | once)) | readingInto);
  watch(link);
}

void epollLoop::stopReading(streamLink& link) {
  state(link).flags &= static_cast<std::uint16_t>(~(reading | readingInto | once));
  watch(link);
}

// Output goes out at once where the socket takes it: most answers never
// wait for a turn. The last is told sent() in the same turn, and the owner
// closes then, so the end follows the bytes without a shutdown of its own.
void epollLoop::engineSend(streamLink& link, bool) {
  linkState& s = state(link);
  if (s.flags & closed) return;
  s.flags |= sending;
  flush(link);
  watch(link);
}

void epollLoop::flush(streamLink& link) {
  linkState& s = state(link);
  if (s.turn != turn_) {
    s.turn = turn_;
    s.turnBytes = 0;
  }
  while (link.outDone < link.outSize) {
    if (s.turnBytes >= sendBytesPerTurn) return;  // the rest next turn: EPOLLOUT is set
    ssize_t n = ::send(link.fd, link.out + link.outDone, link.outSize - link.outDone, MSG_NOSIGNAL);
    if (n > 0) {
      link.outDone += static_cast<std::uint32_t>(n);
      s.turnBytes += static_cast<std::uint32_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    s.flags &= static_cast<std::uint16_t>(~sending);
    return queue(link, toldBroken);
  }
  s.flags &= static_cast<std::uint16_t>(~sending);
  link.out = nullptr;
  queue(link, toldSent);
}

void epollLoop::shutdownWrite(streamLink& link) {
  if (state(link).flags & closed) return;
  ::shutdown(link.fd, SHUT_WR);
  stopReading(link);
}

// Closing the descriptor takes it out of epoll: no other holds its socket.
void epollLoop::close(streamLink& link) {
  if (state(link).flags & closed) return;
  ::close(link.fd);
  letGo(link);
}

// Bytes not yet read stay in the socket, for whoever serves it next.
void epollLoop::detach(streamLink& link) {
  linkState& s = state(link);
  if (s.flags & closed) return;
  if (s.flags & registered) ::epoll_ctl(epoll_, EPOLL_CTL_DEL, link.fd, nullptr);
  letGo(link);
}

void epollLoop::letGo(streamLink& link) {
  linkState& s = state(link);
  s.flags = static_cast<std::uint16_t>((s.flags & (queued | toldReleased)) | closed);
  queue(link, toldReleased);
}

void epollLoop::queue(streamLink& link, std::uint16_t notice) {
  linkState& s = state(link);
  s.flags |= notice;
  if (s.flags & queued) return;
  s.flags |= queued;
  s.nextReady = nullptr;
  (readyLast_ ? state(*readyLast_).nextReady : readyFirst_) = &link;
  readyLast_ = &link;
}

// Tells owners what their calls came to; a call made meanwhile may queue
// more. True when anything was told.
bool epollLoop::tellReady() {
  bool told = false;
  while (streamLink* link = readyFirst_) {
    linkState& s = state(*link);
    readyFirst_ = s.nextReady;
    if (!readyFirst_) readyLast_ = nullptr;
    std::uint16_t notices = s.flags & (toldSent | toldBroken | toldReleased);
    s.flags &= static_cast<std::uint16_t>(~(queued | toldSent | toldBroken | toldReleased));
    told = true;
    if (notices & toldReleased) {
      link->owner->released();  // the owner may go now: the link with it
      continue;
    }
    if (s.flags & closed) continue;
    if (notices & toldBroken) {
      link->owner->broken();
    } else if (notices & toldSent) {
      link->owner->sent();
    }
  }
  return told;
}

void epollLoop::readNow(streamLink& link) {
  linkState& s = state(link);
  char* into = readBuffer_;
  std::size_t size = readBufferBytes;
  if (s.flags & readingInto) {
    // Level-triggered: a socket refused its heavy read is reported again
    // next turn.
    if (!takeHeldRead()) return;
    into = link.into;
    size = link.intoSize;
  }
  ssize_t n = ::recv(link.fd, into, size, 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  // A single read ends its reading; epoll hears of it only if the owner does
  // not read on, which it mostly does.
  if (n <= 0 || (s.flags & (readingInto | once))) {
    s.flags &= static_cast<std::uint16_t>(~(reading | readingInto | once));
  }
  if (n > 0) {
    link.owner->received({into, static_cast<std::size_t>(n)});
  } else if (n == 0) {
    link.owner->peerEnded();
  } else {
    link.owner->broken();
  }
  watch(link);
}

void epollLoop::onEvents(streamLink& link, std::uint32_t events) {
  linkState& s = state(link);
  if (s.flags & closed) return;
  if ((s.flags & sending) && (events & (EPOLLOUT | EPOLLHUP | EPOLLERR))) {
    flush(link);
    watch(link);
  }
  if (s.flags & closed) return;
  if ((s.flags & (reading | readingInto)) && (events & (EPOLLIN | EPOLLHUP | EPOLLERR))) {
    readNow(link);
  } else if (!(s.flags & (reading | readingInto | sending)) && (events & (EPOLLHUP | EPOLLERR))) {
    // Not read now (waiting for room, or lingering), but the peer is gone.
    link.owner->broken();
  }
}

bool epollLoop::engineListen() {
  resumeAccepting();
  return accepting_;
}

// Every loop waits on the one listener with EPOLLEXCLUSIVE, so a new
// connection wakes one idle loop, not all. Such a registration cannot be
// modified, only removed and added again.
void epollLoop::resumeAccepting() {
  if (accepting_ || listener_ < 0) return;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLEXCLUSIVE;
  ev.data.ptr = &listenerTag;
  accepting_ = ::epoll_ctl(epoll_, EPOLL_CTL_ADD, listener_, &ev) == 0;
}

void epollLoop::pauseAccepting() {
  if (!accepting_) return;
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, listener_, nullptr);
  accepting_ = false;
}

void epollLoop::wait(int timeout) {
  ++turn_;
  // What earlier calls (a timer's, say) came to is told before sleeping.
  if (tellReady()) timeout = 0;
  epoll_event events[maxEventsPerTurn];
  int n = ::epoll_wait(epoll_, events, maxEventsPerTurn, timeout);
  for (int i = 0; i < n; ++i) {
    void* tag = events[i].data.ptr;
    if (tag == &wakeTag) {
      std::uint64_t count;
      [[maybe_unused]] ssize_t r = ::read(wakeFd(), &count, sizeof count);
      woken();
    } else if (tag == &listenerTag) {
      acceptReady();
    } else {
      onEvents(*static_cast<streamLink*>(tag), events[i].events);
    }
    tellReady();
  }
}

}  // namespace pricelist::runtime
