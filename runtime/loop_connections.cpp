#include "runtime/loop_connections.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <utility>

namespace pricelist::runtime {

loopConnections::loopConnections(eventLoop& loop, const http::router& routes, inputBudget& budget,
                                 unsigned loopIndex, std::chrono::milliseconds freshFor,
                                 std::chrono::milliseconds lingerFor)
    : loop_(loop),
      context_(routes),
      budget_(budget),
      loopIndex_(loopIndex),
      freshMillis_(static_cast<std::uint32_t>(freshFor.count())),
      lingerFor_(lingerFor) {
  loop_.onTurnEnd(&loopConnections::turnEnded, this);
}

// The loop has ended: what it had not let go of yet goes with the rest.
loopConnections::~loopConnections() {
  for (connection* c : released_) delete c;
  for (auto* list : {&all_, &closing_}) {
    while (connection* c = list->front()) {
      list->remove(*c);
      delete c;
    }
  }
}

int loopPeers::coreOfPackets(int fd) {
  int core = -1;
  socklen_t length = sizeof core;
  if (::getsockopt(fd, SOL_SOCKET, SO_INCOMING_CPU, &core, &length) != 0) return -1;
  return core;
}

// The socket is the caller's until the connection is made, and goes with it
// to the loop in start().
connection* loopConnections::admit(ownedFd fd) {
  auto* c = new connection(*this);
  all_.pushBack(*c);
  count_.fetch_add(1, std::memory_order_relaxed);
  c->start(std::move(fd));
  return c;
}

void loopConnections::adopt(ownedFd fd) { admit(std::move(fd)); }

void loopConnections::adoptMoved(ownedFd fd, std::string_view read) {
  connection* c = admit(std::move(fd));
  c->stayHere();
  if (!read.empty()) c->takeRead(read);
}

void loopConnections::markIdle(connection& c) {
  if (idle_.contains(c)) idle_.remove(c);
  idle_.pushBack(c);
}

void loopConnections::markBusy(connection& c) {
  if (idle_.contains(c)) idle_.remove(c);
}

void loopConnections::forget(connection& c) {
  markBusy(c);
  all_.remove(c);
  closing_.pushBack(c);
  count_.fetch_sub(1, std::memory_order_relaxed);
}

void loopConnections::release(connection& c) {
  closing_.remove(c);
  released_.push_back(&c);
}

// The loop may have referred to a released connection earlier in the turn
// (an event fetched with others): it goes once the turn is over.
void loopConnections::turnEnded(void* self) {
  auto& home = *static_cast<loopConnections*>(self);
  for (connection* c : home.released_) delete c;
  home.released_.clear();
  // States and copies kept after a burst go back within a second or two of
  // its end. Not at once: under a steady load of many connections the copies
  // out fall to none between turns hundreds of times a second, and giving
  // their pages back each time cost a TLB shootdown on every core and a
  // page fault per page when the next turn took them again.
  if (!home.trimming_ &&
      (home.context_.pool.kept() > http::requestStatePool::keptAlways || home.copies_.holdsPastKept())) {
    home.trimming_ = true;
    home.loop_.after(std::chrono::seconds(1), &loopConnections::trim, &home);
  }
}

void loopConnections::trim(void* self) {
  auto& home = *static_cast<loopConnections*>(self);
  bool more = home.context_.pool.trim();
  if (home.copies_.holdsPastKept()) {
    // Copies in flight keep their pages: tried again a second later.
    if (home.copies_.anyOut()) {
      more = true;
    } else {
      home.copies_.trim();
    }
  }
  home.trimming_ = more;
  if (more) home.loop_.after(std::chrono::seconds(1), &loopConnections::trim, &home);
}

std::uint32_t loopConnections::millis() const {
  auto now =
      std::chrono::duration_cast<std::chrono::milliseconds>(eventLoop::clock::now().time_since_epoch());
  return static_cast<std::uint32_t>(now.count());
}

void loopConnections::resumeGranted() {
  granted_.clear();
  budget_.takeGranted(loopIndex_, granted_);
  for (inputBudget::account* a : granted_) a->waiter->roomGranted();
}

std::size_t loopConnections::closeIdle(std::size_t most) {
  std::size_t closed = 0;
  const std::uint32_t now = millis();
  std::size_t looked = 0;
  connection* c = idle_.front();
  while (c && closed < most && looked < idleScanLimit) {
    connection* next = idle_.next(*c);
    ++looked;
    // One that has bytes or an end waiting is about to be served (or to end
    // on its own): it is not idle any more.
    if (c->closableForRoom(now)) {
      c->close();
      ++closed;
    }
    c = next;
  }
  return closed;
}

}  // namespace pricelist::runtime
