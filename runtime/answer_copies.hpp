#pragma once
// Room for short answers to go out from, one loop's: so that the request
// state an answer was made in goes back as soon as it is made. Where a send
// completes a turn later (io_uring), every connection answered in a turn
// would otherwise hold a state of a few KiB until then, and a burst of new
// clients would leave the pool holding hundreds.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "runtime/owned.hpp"

namespace pricelist::runtime {

class answerCopies {
 public:
  // A copy holds at most `bytes`; a loop has `count` of them. Once none is
  // out, the memory of copies past the first `kept` may go back (trim): a
  // burst of clients leaves no more behind than a few answers.
  static constexpr std::size_t bytes = 512;
  static constexpr std::uint16_t count = 1024;
  static constexpr std::uint16_t kept = 32;

  answerCopies() = default;
  answerCopies(const answerCopies&) = delete;
  answerCopies& operator=(const answerCopies&) = delete;

  // A copy, named by a number from 1; 0 when every copy is out (or the
  // memory could not be had), and the answer then goes out from its state.
  std::uint16_t take();
  char* at(std::uint16_t id) { return memory_.get() + std::size_t{id - 1u} * bytes; }
  void giveBack(std::uint16_t id) {
    free_.push_back(id);
    --out_;
  }

  bool anyOut() const { return out_ > 0; }
  // Whether copies past the kept ones hold memory that trim() gives back.
  bool holdsPastKept() const { return touched_ > kept; }
  // With none out: the pages of copies past the kept ones go back to the
  // kernel, and the next burst fills the kept ones first.
  void trim();
  // Memory of copies touched past the kept ones and not yet given back:
  // read by other threads, for tests.
  std::size_t memoryHeld() const { return memoryHeld_.load(std::memory_order_relaxed); }

 private:
  void refill();

  // Reserved at the first take, filled in only as copies are used: the most
  // recently given back is taken first, so a loop touches no more of them
  // than it had out at once.
  ownedMapping memory_;
  std::vector<std::uint16_t> free_;
  std::uint16_t out_ = 0;
  std::uint16_t touched_ = 0;  // the highest id taken since memory last went back
  std::atomic<std::size_t> memoryHeld_{0};
};

}  // namespace pricelist::runtime
