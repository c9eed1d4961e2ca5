#pragma once
// The byte classes that request heads and chunked bodies are checked
// against, kept in one table so each check is a single load.

#include <array>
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

}  // namespace pricelist::http
