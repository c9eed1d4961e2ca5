#include "runtime/connection.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "base/log.hpp"
#include "runtime/address.hpp"
#include "runtime/loop_connections.hpp"

namespace pricelist::runtime {

namespace {

// Held input up to one read is kept without asking the budget: a head that
// fits in one read never waits, and neither do requests that queue behind
// an answer. Past it, a head asks for the room the largest head needs, and
// input queued behind an answer stops being read until the answer is out.
constexpr std::size_t heldWithoutAsking = eventLoop::readBufferBytes;

}  // namespace

connection::connection(loopConnections& home)
    : home_(home), session_(home.context()), acceptedMillis_(home.millis()) {}

// Only a loop that ended without closing the socket or giving it back (a
// server torn down, perhaps while the connection was moving) leaves it here,
// to its owner again; before start() there is none (link_.fd is -1).
connection::~connection() {
  if (!closed_ || movingTo_ != -1) ownedFd leftByLoop(link_.fd);
}

void connection::start(ownedFd fd) {
  home_.loop().open(link_, fd.release(), *this);
  home_.markIdle(*this);
  chooseReading();
}

bool connection::closableForRoom(std::uint32_t nowMillis) const {
  if (closed_ || lingering_) return false;
  // A fresh connection whose request has not arrived yet is not idle:
  // closing it to make room would lose a request its client already sent.
  if (!session_.answered() && nowMillis - acceptedMillis_ < home_.freshMillis()) return false;
  char c;
  ssize_t n = ::recv(link_.fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

void connection::received(std::string_view bytes) {
  if (movingTo_ >= 0) {
    // Read before the loop let go: they go with the socket.
    if (!held_.append(bytes, home_.budget())) movingTo_ = -2;
    return;
  }
  if (closed_ || lingering_) return;
  if (readingInto_ && bytes.data() == held_.space().data()) {
    // The bytes are in held_.space(), where the read was asked to put them.
    readingInto_ = false;
    held_.commit(bytes.size());
    held_.consume(session_.feed(held_.bytes()));
  } else if (readingInto_) {
    // Bytes of a read asked for before the read into held input, which the
    // loop makes only after them: they go in front of it, and the read is
    // asked again for the space after them.
    readingInto_ = false;
    if (!held_.append(bytes, home_.budget())) return close();
    held_.consume(session_.feed(held_.bytes()));
  } else if (held_.empty() && session_.wantsInput()) {
    // The usual case: whole requests, answered straight from the loop's
    // buffer. Bytes not taken are kept without asking the budget.
    std::size_t took = session_.feed(bytes);
    if (took < bytes.size() && session_.afterOutput() == http::session::ending::none &&
        !held_.keep(bytes.substr(took), home_.budget())) {
      return close();
    }
  } else {
    // The next piece of a head, or requests arriving behind an answer.
    if (!held_.append(bytes, home_.budget())) return close();
    held_.consume(session_.feed(held_.bytes()));
  }
  decide();
}

void connection::peerEnded() {
  if (closed_ || lingering_) return;
  peerEnded_ = true;
  decide();
}

void connection::sent() {
  if (closed_) return;
  std::uint32_t n = sending_;
  sending_ = 0;
  if (copy_) {
    // The session let go of these bytes when they were copied.
    home_.copies().giveBack(std::exchange(copy_, 0));
  } else {
    session_.sent(n);  // a writer waiting for room may add more
  }
  // Requests held back while the answer before them went out, and bytes
  // that arrived meanwhile behind what the last feed left (even a head it
  // found incomplete may be complete now).
  held_.consume(session_.feed(held_.bytes()));
  decide();
}

// A receive can fail while a send is still out: the session hears of the
// failure once the loop has let go (released), since until then the kernel
// may still read the output it was handed.
void connection::broken() { close(); }

void connection::roomGranted() {
  if (closed_ || lingering_) return;
  waitingForRoom_ = false;
  held_.takeGrant();
  decide();
}

// Does what the session says comes next, after anything that may have
// changed it: each step sees what the one before it left.
void connection::decide() {
  if (closed_ || lingering_) return;
  logFault();
  tellEndOnceFed();
  if (!sending_) sendOutput();
  if (session_.afterOutput() != http::session::ending::none) return endAfterOutput();
  serveOn();
}

// A handler that threw ends only its own connection; the log says whose.
void connection::logFault() {
  if (std::exception_ptr fault = session_.takeFault()) {
    logLine(http::panicLine(socketAddress::peerOf(link_.fd).text(), fault, currentTrace()));
  }
}

// The end of input goes to the session once everything before it was fed
// and answered: nothing is held, or only part of a head that no byte will
// complete now.
void connection::tellEndOnceFed() {
  if (peerEnded_ && !endTold_ && !sending_ && session_.output().empty() &&
      (held_.empty() || session_.partialHead())) {
    endTold_ = true;
    session_.receivedEnd();
  }
}

// One send at a time: the caller makes sure none is out.
void connection::sendOutput() {
  std::string_view out = session_.output();
  if (out.empty()) return;
  sending_ = static_cast<std::uint32_t>(out.size());
  out = copyIfShort(out);
  home_.loop().send(link_, out, session_.afterOutput() == http::session::ending::close);
}

// A short answer goes out from a copy, and its request state goes back now
// rather than once the loop says it went. The session takes it as sent; a
// writer waiting for room may add more, which waits for this to go.
std::string_view connection::copyIfShort(std::string_view out) {
  if (out.size() > answerCopies::bytes || !(copy_ = home_.copies().take())) return out;
  char* copy = home_.copies().at(copy_);
  std::memcpy(copy, out.data(), out.size());
  session_.sent(out.size());
  return {copy, out.size()};
}

// The session has ended: nothing more is read, and once the output in
// flight has gone (sent() decides again), the socket closes or lingers.
void connection::endAfterOutput() {
  // Held input, which a large head may have grown to a megabyte, goes back
  // now rather than after a grace period.
  if (!readingInto_) held_.release();
  if (sending_) return home_.loop().stopReading(link_);
  if (session_.afterOutput() == http::session::ending::linger) return beginLinger();
  close();
}

// The session goes on: between exchanges the connection may follow its
// client to another loop; otherwise it reads as its state asks, and is idle
// (the first to close for room) only between exchanges.
void connection::serveOn() {
  const bool between = session_.idle() && held_.empty() && !sending_;
  // A move takes the socket and what was read: not while a read or room is
  // still owed to this loop, nor once the peer has left.
  if (between && !waitingForRoom_ && !readingInto_ && !peerEnded_ && clientMoved()) return moveAway();
  chooseReading();
  if (between) {
    home_.markIdle(*this);
  } else {
    home_.markBusy(*this);
  }
}

void connection::chooseReading() {
  eventLoop& loop = home_.loop();
  if (readingInto_) return;  // it completes first
  if (waitingForRoom_ || peerEnded_) return loop.stopReading(link_);
  if (sending_) {
    // Bytes arriving behind an answer in flight wait for it, up to a read's
    // worth; the session looks at them (and sees whether they end in part
    // of a head) once the answer has gone.
    if (held_.size() >= heldWithoutAsking) return loop.stopReading(link_);
    return session_.answered() ? loop.readStanding(link_) : loop.readOneArrival(link_);
  }
  const bool partHead = !held_.empty() && session_.partialHead();
  if (partHead && held_.size() >= heldWithoutAsking) {
    // A head that takes more than one read: it goes on only into room the
    // budget grants; without room it is not read until there is.
    switch (held_.makeRoom(eventLoop::readBufferBytes, home_.loopIndex(), this)) {
      case inputBuffer::room::failed: return close();
      case inputBuffer::room::waiting: waitingForRoom_ = true; return loop.stopReading(link_);
      case inputBuffer::room::ready: break;
    }
    readingInto_ = true;
    return loop.readInto(link_, held_.space());
  }
  if (held_.size() >= heldWithoutAsking) return loop.stopReading(link_);  // queued behind an answer
  // A connection that has been answered keeps a standing read, also while
  // its answer goes out (turning it off and on for every answer would cost
  // two more requests to the kernel each time); until then, and while it
  // holds part of a head, it reads one arrival at a time, so that a client
  // sending a large head at once is read no further than one read before it
  // asks the budget.
  if (session_.answered() && !partHead) return loop.readStanding(link_);
  loop.readOneArrival(link_);
}

// A loopback client's packets come in on the core its thread runs on. Once
// the scheduler has moved the client's thread to another core, every request
// wakes this loop from the other core, and every answer the client there,
// which about doubled the CPU of a request (bench/README.md). The client
// is followed to the loop of its core once two looks in a row have found it
// there. A client on a core without a loop goes the same way, to the loop
// its core shares with the others like it (loopPeers::loopServing).
bool connection::clientMoved() {
  if (stays_ || !home_.followsClients() || ++sinceLook_ < exchangesPerLook) return false;
  sinceLook_ = 0;
  int loop = home_.loopOfPackets(link_.fd);
  if (loop < 0 || loop > INT16_MAX || loop == static_cast<int>(home_.loopIndex())) {
    seenOn_ = -1;
    return false;
  }
  if (seenOn_ != loop) {
    seenOn_ = static_cast<std::int16_t>(loop);
    return false;
  }
  return true;
}

// Between exchanges, with nothing held or in flight but the read: the loop
// lets go of the socket, and once it has (released), the socket goes to the
// client's loop with whatever was read meanwhile.
void connection::moveAway() {
  movingTo_ = seenOn_;
  closed_ = true;
  home_.forget(*this);
  home_.loop().detach(link_);
}

void connection::beginLinger() {
  home_.loop().shutdownWrite(link_);
  session_.stop();
  home_.markBusy(*this);
  lingering_ = true;
  linger_ = home_.loop().after(home_.lingerFor(), &connection::lingerEnded, this);
}

void connection::lingerEnded(void* self) { static_cast<connection*>(self)->close(); }

void connection::close() {
  if (closed_) return;
  closed_ = true;
  home_.loop().cancel(linger_);
  home_.forget(*this);
  home_.loop().close(link_);
}

// Output in flight (from the session or from a copy) and a read into held
// input are the kernel's until now.
void connection::released() {
  if (movingTo_ != -1) {
    // Detached: the loop gives the socket back. It goes to the client's loop
    // with what was read meanwhile, or closes here when that could not be
    // kept (-2). Not moving any more before the hand-over: should that
    // throw, the socket closed wherever it got to, and ~connection must not
    // close the number again.
    ownedFd fd(link_.fd);
    if (std::int16_t to = std::exchange(movingTo_, -1); to >= 0) {
      home_.moveTo(static_cast<unsigned>(to), std::move(fd), held_.bytes());
    }
  }
  if (sending_) session_.sendFailed();
  session_.stop();
  held_.release();
  if (copy_) home_.copies().giveBack(std::exchange(copy_, 0));
  home_.release(*this);
}

}  // namespace pricelist::runtime
