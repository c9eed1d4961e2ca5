#pragma once
// Waiting in tests for something another thread brings about: a condition
// polled until it holds or a limit passes, never a sleep that stands for it.

#include <chrono>
#include <functional>
#include <thread>

namespace pricelist::testing {

// Polls `ready` until it holds or `limit` passes; true when it held. The
// limit is what a loaded machine may take, not what the condition should.
inline bool eventually(const std::function<bool()>& ready,
                       std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace pricelist::testing
