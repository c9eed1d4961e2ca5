// Which engine a loop runs: the one place that knows both, so that the
// loop they share depends on neither.

#include "runtime/epoll_loop.hpp"
#include "runtime/loop.hpp"
#include "runtime/uring_loop.hpp"
#include "runtime/uring_setup.hpp"

namespace pricelist::runtime {

std::unique_ptr<eventLoop> eventLoop::make(engineKind kind) {
  if (kind == engineKind::uring || (kind == engineKind::automatic && uringUsable())) {
    return std::make_unique<uringLoop>();
  }
  return std::make_unique<epollLoop>();
}

bool eventLoop::uringUsable() { return uringSetup::usable(); }

// A ring, the eventfd that wakes it, the epoll instance through which it
// watches the listener and the one its loop sleeps on while it has no
// connection; or an epoll instance and its eventfd.
unsigned eventLoop::descriptorsPerLoop(engineKind kind) {
  if (kind == engineKind::automatic) kind = uringUsable() ? engineKind::uring : engineKind::epoll;
  return kind == engineKind::uring ? 4 : 2;
}

}  // namespace pricelist::runtime
