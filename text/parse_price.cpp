#include "text/parse_price.hpp"

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <system_error>

#include "base/ascii.hpp"

namespace pricelist {
namespace {

// Exponent digits stop counting once the exponent reaches this; the cap keeps
// the exponent we hand to the library at five digits at most.
constexpr std::int32_t exponentCap = 10000;

// Texts with underscores are copied without them; up to this size the copy
// lives on the stack.
constexpr std::size_t stackCopyBytes = 128;

using ascii::equalsIgnoringCase;
using ascii::isHexDigit;
using ascii::lower;

// A checked literal, ready for the library: the part after the sign (and
// after "0x"), cut right after the last exponent digit that counts.
struct literal {
  std::string_view body;
  std::string_view mantissa;  // digits, point and underscores of the body
  std::int32_t exponent = 0;  // as counted, with its sign
  bool hex = false;
  bool underscores = false;  // inside `body`, so it must be copied
};

// Checks the numeric forms (no sign, no words):
//   decimal = digits with at most one "." (at least one digit) [("e"|"E") [sign] digit+]
//   hex     = ("0x"|"0X") hexdigits with at most one "." (at least one digit)
//             ("p"|"P") [sign] digit+
// where an "_" may stand only between two digits of its part (or between "0x"
// and a digit). Exponent digits count only while the exponent is below 10000.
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
      out.underscores = true;
    } else {
      break;
    }
    ++i;
  }
  if (!anyDigit) return false;
  out.mantissa = text.substr(bodyStart, i - bodyStart);

  if (i == size) {
    if (hex) return false;  // the binary exponent is not optional
    out.body = text.substr(bodyStart);
    return true;
  }
  const char marker = lower(text[i]);
  if (marker != (hex ? 'p' : 'e')) return false;
  ++i;
  bool negative = false;
  if (i < size && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  if (i == size || !ascii::isDigit(text[i])) return false;

  std::int32_t exponent = 0;
  std::size_t countedEnd = i;
  for (; i < size; ++i) {
    const char c = text[i];
    if (ascii::isDigit(c)) {
      if (exponent < exponentCap) {
        exponent = exponent * 10 + (c - '0');
        countedEnd = i + 1;
      }
    } else if (c == '_') {
      if (!ascii::isDigit(text[i - 1]) || i + 1 == size || !ascii::isDigit(text[i + 1])) return false;
      // An underscore past the counted digits falls outside the body.
      if (exponent < exponentCap) out.underscores = true;
    } else {
      return false;
    }
  }
  out.exponent = negative ? -exponent : exponent;
  out.body = text.substr(bodyStart, countedEnd - bodyStart);
  return true;
}

// The library reports overflow and underflow alike; they lie some 280 binary
// orders apart, so the position of the leading digit tells them apart.
bool overflows(const literal& lit) {
  std::int64_t integerDigits = 0;  // from the first non-zero one
  std::int64_t leadingFractionZeros = 0;
  bool point = false;
  bool nonZero = false;
  for (const char c : lit.mantissa) {
    if (c == '_') continue;
    if (c == '.') {
      point = true;
      if (nonZero) break;
      continue;
    }
    if (c != '0') nonZero = true;
    if (point) {
      if (nonZero) break;
      ++leadingFractionZeros;
    } else if (nonZero) {
      ++integerDigits;
    }
  }
  const std::int64_t order = integerDigits > 0 ? integerDigits : -leadingFractionZeros;
  return (lit.hex ? 4 * order : order) + lit.exponent > 0;
}

// Plain bool and out-parameter inside: an optional<float> is built through
// memory by the compiler, and each such hop costs a stalled reload.
bool convert(const literal& lit, std::string_view digits, float& magnitude) {
  const char* const end = digits.data() + digits.size();
  const auto [ptr, ec] = std::from_chars(
      digits.data(), end, magnitude, lit.hex ? std::chars_format::hex : std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    if (overflows(lit)) return false;
    magnitude = 0;
    return true;
  }
  return ec == std::errc{} && ptr == end;
}

bool convertMagnitude(const literal& lit, float& magnitude) {
  if (!lit.underscores) return convert(lit, lit.body, magnitude);
  const auto copyDigits = [&lit](char* out) {
    char* p = out;
    for (const char c : lit.body) {
      if (c != '_') *p++ = c;
    }
    return std::string_view(out, static_cast<std::size_t>(p - out));
  };
  if (lit.body.size() <= stackCopyBytes) {
    char buffer[stackCopyBytes];
    return convert(lit, copyDigits(buffer), magnitude);
  }
  std::string buffer(lit.body.size(), '\0');
  return convert(lit, copyDigits(buffer.data()), magnitude);
}

}  // namespace

// price = [sign] (decimal | hex) | [sign] ("inf" | "infinity") | "nan"
// The library does the rounding; this function only checks the grammar and
// turns the text into the form the library reads: no "+", no "0x", no "_",
// and no exponent digits past the ones that count. The magnitude is rounded
// and the sign applied afterwards, which is exact for round-to-nearest.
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
      return negative ? -std::numeric_limits<float>::infinity()
                      : std::numeric_limits<float>::infinity();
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
