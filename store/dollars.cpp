#include "store/dollars.hpp"

#include <charconv>
#include <cmath>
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
