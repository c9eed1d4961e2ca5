#include "store/dollars.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace pricelist {

// Fixed notation with two decimals from to_chars works on the exact binary
// value, rounds half to even and writes "-" from the sign bit (so -0 and tiny
// negatives keep it), all without a locale. Only the non-finite values need
// their own words, since to_chars would write "inf" and a signed "nan".
std::size_t formatDollars(float value, char* out) {
  out[0] = '$';
  if (std::isnan(value)) {
    std::memcpy(out + 1, "NaN", 3);
    return 4;
  }
  if (std::isinf(value)) {
    std::memcpy(out + 1, value < 0 ? "-Inf" : "+Inf", 4);
    return 5;
  }
  // Whole amounts (every price the service starts with) take a shortcut: the
  // general float path costs ten times the integer one, and below 2^24 a
  // float equal to its integer part is that integer exactly, so its text is
  // the integer's digits and ".00", with the same "-" from the sign bit.
  if (std::fabs(value) < 16777216.0f && static_cast<float>(static_cast<std::int32_t>(value)) == value) {
    char* at = out + 1;
    if (std::signbit(value)) *at++ = '-';
    auto whole = static_cast<std::uint32_t>(std::fabs(value));
    at = std::to_chars(at, out + dollarsTextMax, whole).ptr;
    std::memcpy(at, ".00", 3);
    return static_cast<std::size_t>(at + 3 - out);
  }
  // Cannot run out of room: the longest finite text is 44 bytes.
  const std::to_chars_result written =
      std::to_chars(out + 1, out + dollarsTextMax, value, std::chars_format::fixed, 2);
  return static_cast<std::size_t>(written.ptr - out);
}

std::string dollars::String() const {
  char text[dollarsTextMax];
  return std::string(text, formatDollars(value, text));
}

}  // namespace pricelist
