#include "runtime/loop_connections.hpp"

#include <chrono>

namespace pricelist::runtime {

loopConnections::loopConnections(eventLoop& loop, const http::router& routes, inputBudget& budget,
                                 unsigned loopIndex)
    : loop_(loop), context_(routes), budget_(budget), loopIndex_(loopIndex) {
  loop_.onTurnEnd(&loopConnections::turnEnded, this);
}

loopConnections::~loopConnections() {
  for (connection* c : released_) delete c;
  while (connection* c = all_.front()) {
    all_.remove(*c);
    delete c;
  }
}

void loopConnections::adopt(int fd) {
  auto* c = new connection(*this, fd);
  all_.pushBack(*c);
  ++count_;
  if (!c->start()) c->close();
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
  --count_;
}

void loopConnections::release(connection& c) { released_.push_back(&c); }

// The loop may have referred to a released connection earlier in the turn
// (an event fetched with others): it goes once the turn is over.
void loopConnections::turnEnded(void* self) {
  auto& home = *static_cast<loopConnections*>(self);
  for (connection* c : home.released_) delete c;
  home.released_.clear();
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
