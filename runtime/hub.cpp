#include "runtime/hub.hpp"

namespace pricelist::http {

namespace {

// Idle connections looked at, at most, when descriptors run out.
constexpr std::size_t idleScanLimit = 64;

}  // namespace

connectionHub::connectionHub(eventLoop& loop, const router& routes) : loop_(loop), states_(routes) {}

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

std::size_t connectionHub::closeIdle(std::size_t most) {
  std::size_t closed = 0;
  std::size_t looked = 0;
  connection* c = idle_.front();
  while (c && closed < most && looked < idleScanLimit) {
    connection* next = idle_.next(*c);
    ++looked;
    // One that has bytes or an end waiting is about to be served (or to end
    // on its own): it is not idle any more.
    if (c->quiet()) {
      c->close();
      ++closed;
    }
    c = next;
  }
  return closed;
}

}  // namespace pricelist::http
