#pragma once
// What a completion of the io_uring engine is for: the low bits of the user
// data of its entry; the address of the link it is for, where there is one,
// fills the rest (a link is aligned to more than the tags need).

#include <cstdint>

namespace pricelist::runtime {

struct streamLink;

enum : std::uint64_t {
  tagReceive = 0,
  tagSend = 1,
  tagOther = 2,  // cancel, shutdown, close, a registered file's update
  tagAccept = 3,
  tagWake = 4,
  tagMask = 7,
};

inline std::uint64_t tagged(const void* p, std::uint64_t tag) {
  return reinterpret_cast<std::uintptr_t>(p) | tag;
}

// The link a completion's user data names; null for one of no link.
inline streamLink* linkOf(std::uint64_t data) {
  // The kernel hands back only the integer.
  // NOLINTNEXTLINE(performance-no-int-to-ptr)
  return reinterpret_cast<streamLink*>(static_cast<std::uintptr_t>(data & ~tagMask));
}

}  // namespace pricelist::runtime
