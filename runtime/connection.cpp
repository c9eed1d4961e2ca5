#include "runtime/connection.hpp"

#include <execinfo.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "base/log.hpp"
#include "protocol/request_head.hpp"
#include "runtime/address.hpp"
#include "runtime/hub.hpp"

namespace pricelist::http {

namespace {

// A long answer sends at most this much before the loop's other sockets get
// their turn (the first send of a turn goes out whatever its size): a client
// reading a page of a million rows cannot hold up a short answer. With 8
// pages of 100,000 rows in flight, /create took p99 5.3 ms at 32 KiB a turn
// against 9.5 ms at 128 KiB, and one page still streamed at 470 MB/s.
constexpr std::size_t sendBytesPerTurn = 32768;
constexpr std::size_t maxTraceBytes = 65536;

std::string currentTrace() {
  void* frames[64];
  int n = backtrace(frames, 64);
  std::string trace;
  if (char** names = backtrace_symbols(frames, n)) {
    for (int i = 0; i < n && trace.size() < maxTraceBytes; ++i) {
      trace.append(names[i]);
      trace.push_back('\n');
    }
    std::free(names);
  }
  if (trace.size() > maxTraceBytes) trace.resize(maxTraceBytes);
  return trace;
}

// A fresh connection whose request has not arrived yet is not idle: closing
// it to make room would lose a request its client already sent.
constexpr std::uint32_t freshMillis = 1000;

}  // namespace

connection::connection(connectionHub& hub, int fd)
    : hub_(hub), fd_(fd), acceptedMillis_(hub.millis()), session_(hub.states()) {}

bool connection::start() {
  if (!hub_.loop().add(fd_, EPOLLIN, this)) return false;
  interest_ = EPOLLIN;
  hub_.markIdle(*this);
  return true;
}

bool connection::closableForRoom(std::uint32_t nowMillis) const {
  if (!session_.answered() && nowMillis - acceptedMillis_ < freshMillis) return false;
  char c;
  ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

void connection::setInterest(std::uint32_t events) {
  if (events == interest_) return;
  hub_.loop().modify(fd_, events, this);
  interest_ = events;
}

void connection::onEvents(std::uint32_t events) {
  if (closed_ || lingering_) return;
  std::size_t sendBudget = sendBytesPerTurn;
  // Output first: an answer waiting on the socket holds back what comes after it.
  if (!session_.output().empty()) pump(sendBudget);
  if (waitingForRoom_) {
    // Not read while it waits for room; a peer that reset it is gone.
    if (events & (EPOLLHUP | EPOLLERR)) return close();
  } else if (session_.wantsInput() && (events & (EPOLLIN | EPOLLHUP | EPOLLERR))) {
    readOnce();
  }
  finishTurn(sendBudget);
}

// One read per turn, of at most the loop's buffer: a client sending a
// megabyte head cannot hold up the loop's other sockets.
void connection::readOnce() {
  if (!held_.empty()) return readIntoHeld();
  char* buffer = hub_.loop().readBuffer();
  if (session_.idle() && hub_.budget().roomIsShort()) {
    // Room is short: a head that this read would not complete waits for
    // room unread, rather than take it from heads being finished.
    ssize_t n = ::recv(fd_, buffer, eventLoop::readBufferBytes, MSG_PEEK);
    std::size_t scanned = 0;
    if (n > 0 && findHeadEnd({buffer, static_cast<std::size_t>(n)}, scanned) == 0) {
      if (!held_.prepare(hub_.budget())) return close();
      return readIntoHeld();
    }
  }
  ssize_t n = ::recv(fd_, buffer, eventLoop::readBufferBytes, 0);
  if (n > 0) {
    // The usual case: whole requests, answered straight from the loop's
    // buffer. Bytes read but not taken are kept without asking the budget.
    std::string_view bytes(buffer, static_cast<std::size_t>(n));
    std::size_t took = session_.received(bytes);
    if (took < bytes.size() && session_.end() == session::ending::none &&
        !held_.keep(bytes.substr(took), hub_.budget())) {
      close();
    }
    return;
  }
  readFailed(n);
}

// A head that takes more than one read: the next read goes after what is
// held, into room the budget grants; without room the connection is not
// read until there is.
void connection::readIntoHeld() {
  if (!hub_.loop().takeHeldRead()) return;  // next turn: still readable
  switch (held_.makeRoom(eventLoop::readBufferBytes, hub_.loopIndex(), this)) {
    case inputBuffer::room::failed: return close();
    case inputBuffer::room::waiting: waitingForRoom_ = true; return;
    case inputBuffer::room::ready: break;
  }
  std::span<char> space = held_.space();
  ssize_t n = ::recv(fd_, space.data(), std::min(space.size(), eventLoop::readBufferBytes), 0);
  if (n > 0) {
    held_.commit(static_cast<std::size_t>(n));
    held_.consume(session_.received(held_.bytes()));
    return;
  }
  readFailed(n);
}

void connection::readFailed(ssize_t n) {
  if (n == 0) return session_.receivedEnd();
  if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) close();
}

void connection::roomGranted() {
  if (closed_ || lingering_) return;
  waitingForRoom_ = false;
  held_.roomGranted();
  onEvents(EPOLLIN);
}

// Sends, and feeds the session the requests held back while it waited on
// the socket, until the socket or the turn's budget is full.
void connection::pump(std::size_t& sendBudget) {
  for (;;) {
    flush(sendBudget);
    if (!session_.output().empty() || !session_.wantsInput() || held_.empty() || session_.partialHead())
      return;
    std::size_t took = session_.received(held_.bytes());
    held_.consume(took);
    if (took == 0) return;
  }
}

void connection::flush(std::size_t& sendBudget) {
  while (sendBudget > 0) {
    std::string_view out = session_.output();
    if (out.empty()) return;
    ssize_t n = ::send(fd_, out.data(), out.size(), MSG_NOSIGNAL);
    if (n > 0) {
      std::size_t sent = static_cast<std::size_t>(n);
      bool whole = sent == out.size();
      sendBudget -= std::min(sendBudget, sent);
      session_.sent(sent);  // a writer waiting for room may add more
      if (!whole) return;   // the socket is full
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    session_.sendFailed();
    return;
  }
}

// Does what the session says comes next: log a handler's fault, send, end,
// or wait for the socket.
void connection::finishTurn(std::size_t& sendBudget) {
  if (closed_ || lingering_) return;
  if (std::exception_ptr fault = session_.takeFault()) {
    logLine(panicLine(socketAddress::peerOf(fd_).text(), fault, currentTrace()));
  }
  pump(sendBudget);
  if (session_.end() != session::ending::none) {
    // Nothing more is read: held input, which a large head may have grown
    // to a megabyte, goes back now rather than after a grace period.
    held_.release();
    if (session_.output().empty()) {
      if (session_.end() == session::ending::linger) return beginLinger();
      return close();
    }
  }
  bool reads = session_.wantsInput() && !waitingForRoom_;
  setInterest((reads ? EPOLLIN : 0u) | (session_.output().empty() ? 0u : EPOLLOUT));
  if (session_.idle() && held_.empty()) {
    hub_.markIdle(*this);
  } else {
    hub_.markBusy(*this);
  }
}

void connection::beginLinger() {
  ::shutdown(fd_, SHUT_WR);
  session_.stop();
  hub_.loop().remove(fd_);
  hub_.markBusy(*this);
  lingering_ = true;
  linger_ = hub_.loop().after(lingerAfterHalfClose, &connection::lingerEnded, this);
}

void connection::lingerEnded(void* self) { static_cast<connection*>(self)->close(); }

void connection::close() {
  if (closed_) return;
  closed_ = true;
  hub_.loop().cancel(linger_);
  session_.stop();
  held_.release();
  hub_.forget(*this);
  ::close(fd_);
  hub_.loop().retire(this);
}

}  // namespace pricelist::http
