#pragma once
// How much input the service holds, at most, for requests it has not
// finished reading.

#include <cstddef>

#include "protocol/request_head.hpp"
#include "runtime/loop.hpp"

namespace pricelist::runtime {

// What one connection can come to hold: a head still incomplete at the
// limit, the "\r" of its last line and one read past it.
inline constexpr std::size_t maxHeldInputBytes = http::maxHeadBytes + 2 + eventLoop::readBufferBytes;

// The budget of the whole process for held input. Heads that fit one read
// (16 KiB) never touch it; past that, 64 MiB holds about sixty heads at the
// largest size at once, which keeps the loops busy with reads (a burst of
// 2,000 takes about as long as it would with all of them held) while a
// burst of clients can no longer make the service take gigabytes: the rest
// wait in the kernel's socket buffers, held back by TCP.
inline constexpr std::size_t inputBudgetBytes = std::size_t{64} << 20;
// Kept for one connection at a time, so a budget full of half-read heads
// still lets one finish (see inputBudget): the most one connection holds,
// in whole pages.
inline constexpr std::size_t inputReserveBytes = (maxHeldInputBytes + 4095) / 4096 * 4096;

}  // namespace pricelist::runtime
