/*
 * Hands out fixed-size slots of one mapping, made at the first take, through a stack of free ids,
 * and gives back pages past the kept slots.
 */
#include "runtime/answer_copies.hpp"

#include <sys/mman.h>

namespace pricelist::runtime {

std::uint16_t answerCopies::take() {
  if (!memory_) {
    memory_ = ownedMapping(bytes * count);
    if (!memory_) return 0;
    free_.reserve(count);
    refill();
  }
  if (free_.empty()) return 0;
  std::uint16_t id = free_.back();
  free_.pop_back();
  ++out_;
  if (id > touched_) {
    touched_ = id;
    if (id > kept) memoryHeld_.store((std::size_t{id} - kept) * bytes, std::memory_order_relaxed);
  }
  return id;
}

void answerCopies::trim() {
  static_assert(kept * bytes % 4096 == 0, "the kept copies end on a page");
  // refill lists every id as free, so a copy still out would be handed out twice.
  if (!memory_ || out_ > 0) return;
  std::size_t from = std::size_t{kept} * bytes;
  // Rounded up to a whole page: with touched_ at 33, 16896 becomes 20480, and one page past 16384
  // goes.
  std::size_t to = (std::size_t{touched_} * bytes + 4095) / 4096 * 4096;
  if (to > from) ::madvise(memory_.get() + from, to - from, MADV_DONTNEED);
  refill();
  touched_ = kept;
  memoryHeld_.store(0, std::memory_order_relaxed);
}

// Every copy free, the lowest id taken first.
void answerCopies::refill() {
  free_.clear();
  for (std::uint16_t id = count; id >= 1; --id) free_.push_back(id);
}

}  // namespace pricelist::runtime
