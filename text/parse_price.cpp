#include "text/parse_price.hpp"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <system_error>

#include "base/ascii.hpp"

namespace pricelist {
namespace {

// Significant digits handed to the library, the first one included. The
// rounding to float changes only at midpoints between neighbours (the
// overflow and underflow thresholds are midpoints too). Each is a whole
// number of at most 25 bits times a power of two no smaller than 2^-150, so
// it has at most 113 significant decimal digits (8 hex digits). Digits past
// the kept ones can therefore only tell whether the rest is zero, and one
// "1" after the kept digits, standing for any non-zero rest, rounds the same.
constexpr std::size_t keptDigits = 120;

// The library's text: the kept digits, a point, the sticky "1", the exponent
// marker, its sign and up to three digits.
constexpr std::size_t formBytes = keptDigits + 8;

using ascii::equalsIgnoringCase;
using ascii::isHexDigit;
using ascii::lower;

// A checked literal: the part after the sign (and after "0x") taken apart.
struct literal {
  std::string_view mantissa;  // digits, point and underscores
  std::int64_t exponent = 0;  // with its sign; beyond a bound, only its sign is exact
  bool hex = false;
};

// Checks the numeric forms (no sign, no words):
//   decimal = digits with at most one "." (at least one digit) [("e"|"E") [sign] digit+]
//   hex     = ("0x"|"0X") hexdigits with at most one "." (at least one digit)
//             ("p"|"P") [sign] digit+
// where an "_" may stand only between two digits of its part (or between "0x"
// and a digit). Every exponent digit counts, but once the exponent is past
// any offset the mantissa could make up for (four binary orders a digit, a
// few hundred more for the range of a float) it is out of range whatever
// follows, so it stops growing there and cannot overflow.
template <bool hex>
bool scanNumber(std::string_view text, literal& out) {
  const std::size_t size = text.size();
  std::size_t i = hex ? 2 : 0;
  out.hex = hex;
  const std::size_t bodyStart = i;
  const auto isDigit = [](char c) { return hex ? isHexDigit(c) : ascii::isDigit(c); };

  bool anyDigit = false;
  bool point = false;
  while (i < size) {
    const std::size_t runStart = i;
    while (i < size && isDigit(text[i])) ++i;
    anyDigit |= i != runStart;
    if (i == size) break;
    const char c = text[i];
    if (c == '.') {
      if (point) return false;
      point = true;
    } else if (c == '_') {
      const bool afterDigit = i > bodyStart ? isDigit(text[i - 1]) : hex;
      if (!afterDigit || i + 1 == size || !isDigit(text[i + 1])) return false;
    } else {
      break;
    }
    ++i;
  }
  if (!anyDigit) return false;
  out.mantissa = text.substr(bodyStart, i - bodyStart);

  if (i == size) return !hex;  // the binary exponent is not optional
  const char marker = lower(text[i]);
  if (marker != (hex ? 'p' : 'e')) return false;
  ++i;
  bool negative = false;
  if (i < size && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  if (i == size || !ascii::isDigit(text[i])) return false;

  const std::int64_t exponentBound = 4 * static_cast<std::int64_t>(size) + 1024;
  std::int64_t exponent = 0;
  for (; i < size; ++i) {
    const char c = text[i];
    if (ascii::isDigit(c)) {
      if (exponent < exponentBound) exponent = exponent * 10 + (c - '0');
    } else if (c == '_') {
      if (!ascii::isDigit(text[i - 1]) || i + 1 == size || !ascii::isDigit(text[i + 1])) return false;
    } else {
      return false;
    }
  }
  out.exponent = negative ? -exponent : exponent;
  return true;
}

// Digits among `text` (points and underscores left out).
std::int64_t countDigits(std::string_view text) {
  std::int64_t n = 0;
  for (const char c : text) n += c != '.' && c != '_';
  return n;
}

// Plain bool and out-parameter inside: an optional<float> is built through
// memory by the compiler, and each such hop costs a stalled reload.
//
// The literal is rewritten as its first significant digit, a point, the
// digits after it (at most keptDigits in all, then the sticky "1" when
// non-zero digits were left out) and a small exponent, which the library
// rounds exactly whatever the length or the exponent of the text. The range
// is decided first from the place of the first significant digit, where the
// exponent's size no longer matters.
bool convertMagnitude(const literal& lit, float& magnitude) {
  const std::string_view m = lit.mantissa;
  std::size_t first = 0;
  while (first < m.size() && (m[first] == '0' || m[first] == '.' || m[first] == '_')) ++first;
  if (first == m.size()) {
    magnitude = 0;
    return true;
  }
  // The value lies in [base^(order-1), base^order) * 2^exponent (hex) or
  // * 10^exponent, base being 16 or 10.
  const std::size_t point = std::min(m.find('.'), m.size());
  const std::int64_t order = first < point ? countDigits(m.substr(first, point - first))
                                           : -countDigits(m.substr(point, first - point));

  std::int64_t scale;  // of the first digit: its place as a power of 2 (hex) or 10
  if (lit.hex) {
    const std::int64_t top = 4 * order + lit.exponent;  // value < 2^top
    if (top - 4 >= 128) return false;                   // at least 2^128
    if (top <= -150) {                                  // below 2^-150: nearer zero
      magnitude = 0;
      return true;
    }
    scale = top - 4;
  } else {
    const std::int64_t top = order + lit.exponent;  // value < 10^top
    if (top - 1 >= 39) return false;                // at least 10^39 > 2^128
    if (top <= -46) {                               // below 10^-46 < 2^-150
      magnitude = 0;
      return true;
    }
    scale = top - 1;
  }

  char form[formBytes];
  char* out = form;
  std::size_t kept = 0;
  bool rest = false;  // a non-zero digit left out
  for (std::size_t i = first; i < m.size(); ++i) {
    const char c = m[i];
    if (c == '.' || c == '_') continue;
    if (kept == keptDigits) {
      if (c != '0') {
        rest = true;
        break;
      }
      continue;
    }
    if (kept++ == 1) *out++ = '.';
    *out++ = c;
  }
  if (rest) *out++ = '1';
  *out++ = lit.hex ? 'p' : 'e';
  out = std::to_chars(out, form + formBytes, scale).ptr;

  const auto [ptr, ec] =
      std::from_chars(form, out, magnitude, lit.hex ? std::chars_format::hex : std::chars_format::general);
  // The library reports overflow and underflow alike; which one it was, the
  // place of the first digit tells.
  if (ec == std::errc::result_out_of_range) {
    if (scale > 0) return false;
    magnitude = 0;
    return true;
  }
  return ec == std::errc{} && ptr == out;
}

}  // namespace

// price = [sign] (decimal | hex) | [sign] ("inf" | "infinity") | "nan"
// The library does the rounding; this function checks the grammar, settles
// overflow and underflow itself where the place of the first significant
// digit alone decides them, and otherwise hands the library a short form of
// the literal with the same rounding. The magnitude is rounded and the sign
// applied afterwards, which is exact for round-to-nearest.
std::optional<float> parsePrice(std::string_view text) {
  bool negative = false;
  bool sign = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    sign = true;
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;

  const char first = text[0];
  if (!ascii::isDigit(first) && first != '.') {
    if (equalsIgnoringCase(text, "inf") || equalsIgnoringCase(text, "infinity")) {
      return negative ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
    }
    if (!sign && equalsIgnoringCase(text, "nan")) return std::numeric_limits<float>::quiet_NaN();
    return std::nullopt;
  }

  literal lit;
  const bool hex = text.size() >= 2 && first == '0' && (text[1] == 'x' || text[1] == 'X');
  if (!(hex ? scanNumber<true>(text, lit) : scanNumber<false>(text, lit))) return std::nullopt;
  float magnitude = 0;
  if (!convertMagnitude(lit, magnitude)) return std::nullopt;
  return negative ? -magnitude : magnitude;
}

}  // namespace pricelist
