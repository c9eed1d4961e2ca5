#pragma once
// What every fuzz target shares: a property check that stops the run with a
// message, so libFuzzer keeps the input that broke it.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace pricelist::fuzz {

// The bytes in a form a reader can paste back: printable ASCII as it is,
// everything else as \xNN.
inline std::string shown(std::string_view bytes) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (char c : bytes) {
    auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7F && b != '\\') {
      out.push_back(c);
    } else {
      out += "\\x";
      out.push_back(hex[b >> 4]);
      out.push_back(hex[b & 0xF]);
    }
  }
  return out;
}

[[noreturn]] inline void fail(const char* what, std::string_view input, std::string_view detail = {}) {
  std::fprintf(stderr, "property broken: %s\n  input:  \"%s\"\n", what, shown(input).c_str());
  if (!detail.empty()) std::fprintf(stderr, "  detail: \"%s\"\n", shown(detail).c_str());
  std::abort();
}

inline std::string_view asView(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The value of a hex digit of either case, -1 for other bytes: the reference
// decoders' own, kept apart from the service's.
inline int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace pricelist::fuzz

#define FUZZ_CHECK(cond, input, ...)                                                \
  do {                                                                              \
    if (!(cond)) ::pricelist::fuzz::fail(#cond, (input)__VA_OPT__(, ) __VA_ARGS__); \
  } while (0)
