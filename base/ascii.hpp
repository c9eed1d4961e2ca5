#pragma once
// Byte-level text helpers shared by the HTTP layer and the text forms. ASCII
// only: bytes of 0x80 and above are never letters, digits or white space, so
// no locale can change what a request or a price means.

#include <cstddef>
#include <string_view>

namespace pricelist::ascii {

constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }

// 0-15 for a hexadecimal digit of either case, -1 for any other byte.
constexpr int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr bool isHexDigit(char c) { return hexValue(c) >= 0; }

// Folds A-Z only; every other byte stays as it is.
constexpr char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

constexpr bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Optional white space of HTTP: space and horizontal tab.
constexpr bool isOws(char c) { return c == ' ' || c == '\t'; }

// `s` without the bytes at either end for which `strip` holds.
template <typename predicate>
constexpr std::string_view trimIf(std::string_view s, predicate strip) {
  while (!s.empty() && strip(s.front())) s.remove_prefix(1);
  while (!s.empty() && strip(s.back())) s.remove_suffix(1);
  return s;
}

constexpr std::string_view trimOws(std::string_view s) {
  return trimIf(s, [](char c) { return isOws(c); });
}

// The elements of a comma-separated list (HTTP's #element): split at ",",
// OWS around each removed. Empty elements are passed on; callers decide what
// they mean.
template <typename visit>
constexpr void forEachElement(std::string_view list, visit&& onElement) {
  for (;;) {
    std::size_t comma = list.find(',');
    onElement(trimOws(list.substr(0, comma)));
    if (comma == std::string_view::npos) return;
    list.remove_prefix(comma + 1);
  }
}

// Whether a comma-separated list holds `token`, in any case.
constexpr bool hasElement(std::string_view list, std::string_view token) {
  bool found = false;
  forEachElement(list,
                 [&](std::string_view element) { found = found || equalsIgnoringCase(element, token); });
  return found;
}

}  // namespace pricelist::ascii
