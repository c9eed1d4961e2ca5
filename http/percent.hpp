#pragma once
// Shared by the path and the query decoders: the value of a hex digit of a
// "%XX" escape.

namespace pricelist::http {

// 0-15 for a hexadecimal digit of either case, -1 for any other byte.
constexpr int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace pricelist::http
