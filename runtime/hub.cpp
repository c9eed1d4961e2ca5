#include "runtime/hub.hpp"

#include <chrono>

namespace pricelist::http {

namespace {

// Idle connections looked at, at most, when descriptors run out.
constexpr std::size_t idleScanLimit = 64;

}  // namespace

connectionHub::connectionHub(eventLoop& loop, const router& routes, inputBudget& budget, unsigned loopIndex)
    : loop_(loop), states_(routes), budget_(budget), loopIndex_(loopIndex) {}

connectionHub::~connectionHub() {
  while (connection* c = all_.front()) c->close();
}

void connectionHub::adopt(int fd) {
  auto* c = new connection(*this, fd);
  all_.pushBack(*c);
  ++count_;
  if (!c->start()) c->close();
}

void connectionHub::markIdle(connection& c) {
  if (idle_.contains(c)) idle_.remove(c);
  idle_.pushBack(c);
}

void connectionHub::markBusy(connection& c) {
  if (idle_.contains(c)) idle_.remove(c);
}

void connectionHub::forget(connection& c) {
  markBusy(c);
  all_.remove(c);
  --count_;
}

std::uint32_t connectionHub::millis() const {
  auto now =
      std::chrono::duration_cast<std::chrono::milliseconds>(eventLoop::clock::now().time_since_epoch());
  return static_cast<std::uint32_t>(now.count());
}

void connectionHub::resumeGranted() {
  granted_.clear();
  budget_.takeGranted(loopIndex_, granted_);
  for (inputBudget::account* a : granted_) static_cast<connection*>(a->owner)->roomGranted();
}

std::size_t connectionHub::closeIdle(std::size_t most) {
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

}  // namespace pricelist::http
