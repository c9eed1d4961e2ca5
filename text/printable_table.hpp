#pragma once
// The Unicode 13.0.0 printable set as a two-level bitmap, kept in a generated
// source file (text/printable_table.cpp, written by tools/gen_printable.mjs).
// A code point c is printable when bit (c & 63) of
// printableBlocks[printableBlockIndex[c >> printableBlockBits]][(c & 255) >> 6]
// is set; equal 256-code-point blocks share one entry, which keeps the table
// under 9 KiB.

#include <cstdint>

namespace pricelist::detail {

inline constexpr unsigned printableBlockBits = 8;
inline constexpr char32_t maxCodePoint = 0x10FFFF;

extern const std::uint8_t printableBlockIndex[(maxCodePoint + 1) >> printableBlockBits];
extern const std::uint64_t printableBlocks[][4];

// Valid for c <= maxCodePoint only.
inline bool printableInTable(char32_t c) {
  const std::uint64_t word = printableBlocks[printableBlockIndex[c >> printableBlockBits]][(c & 0xFF) >> 6];
  return (word >> (c & 63)) & 1;
}

}  // namespace pricelist::detail
