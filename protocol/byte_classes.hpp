#pragma once
// The byte classes that request heads and chunked bodies are checked
// against, kept in one table so each check is a single load.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace pricelist::http {

namespace byteClass {

enum : unsigned char {
  tcharBit = 1,    // RFC 9110 tchar
  hostBit = 2,     // allowed in a Host value
  controlBit = 4,  // CTL other than HTAB: never allowed in a value
};

inline constexpr std::array<unsigned char, 256> table = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] |= tcharBit | hostBit;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] |= tcharBit | hostBit;
  for (int c = '0'; c <= '9'; ++c) t[c] |= tcharBit | hostBit;
  for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) t[c] |= tcharBit;
  for (unsigned char c : std::string_view("!$%&'()*+,-.:;=[]_~")) t[c] |= hostBit;
  for (int c = 0; c < 0x20; ++c) t[c] |= controlBit;
  t['\t'] &= static_cast<unsigned char>(~controlBit);
  t[0x7F] |= controlBit;
  return t;
}();

constexpr bool has(char c, unsigned char bit) { return (table[static_cast<unsigned char>(c)] & bit) != 0; }

}  // namespace byteClass

// A byte of a token: a method, a field name, a chunk extension name.
constexpr bool isTchar(char c) { return byteClass::has(c, byteClass::tcharBit); }

// A byte a Host value may hold.
constexpr bool isHostByte(char c) { return byteClass::has(c, byteClass::hostBit); }

// A control byte other than HTAB, CR and LF among them: a value holding one
// ends there, at its line end or at a fault.
constexpr bool isControl(char c) { return byteClass::has(c, byteClass::controlBit); }

// Index of the first byte in [pos, end) below 0x20 (HTAB included) or equal
// to 0x7F, or `end`. Targets and field values are the bulk of a head, so
// they are scanned eight bytes at a time.
inline std::size_t findControlOrTab(const char* data, std::size_t pos, std::size_t end) {
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t ones = 0x0101010101010101u;
    constexpr std::uint64_t highs = 0x8080808080808080u;
    while (pos + 8 <= end) {
      std::uint64_t word;
      std::memcpy(&word, data + pos, sizeof word);
      // 0x80 in each byte below 0x20 or equal to 0x7F. A borrow can mark a
      // byte above a marked one, so only the lowest mark is exact, and only
      // it is used.
      std::uint64_t below20 = (word - ones * 0x20) & ~word & highs;
      std::uint64_t del = word ^ (ones * 0x7F);
      std::uint64_t mask = below20 | ((del - ones) & ~del & highs);
      if (mask != 0) return pos + static_cast<std::size_t>(std::countr_zero(mask)) / 8;
      pos += 8;
    }
  }
  for (; pos < end; ++pos) {
    auto b = static_cast<unsigned char>(data[pos]);
    if (b < 0x20 || b == 0x7F) return pos;
  }
  return end;
}

}  // namespace pricelist::http
