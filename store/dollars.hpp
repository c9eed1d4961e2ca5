#pragma once
// Money amounts: one single-precision binary float, end to end.

#include <cstddef>
#include <string>

namespace pricelist {

// Longest text form: "$-" + 39 integer digits + ".00".
inline constexpr std::size_t dollarsTextMax = 48;

// Writes the text form of `value` to `out` (room for dollarsTextMax bytes)
// and returns its length. Finite values: "$", "-" whenever the sign bit is set
// (-0 included), the exact binary value rounded half-to-even to two decimals,
// never an exponent. Otherwise "$+Inf", "$-Inf" or "$NaN" (never signed).
// Example: 0.125f -> "$0.12", -0.0f -> "$-0.00".
std::size_t formatDollars(float value, char* out);

struct dollars {
  float value = 0;

  // The text form of formatDollars as a string.
  std::string String() const;
};

}  // namespace pricelist
