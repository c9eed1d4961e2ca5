#pragma once
// The price text a client sends to /create, rounded once to single precision.

#include <optional>
#include <string_view>

namespace pricelist {

// Parses the whole of `text` as one floating-point literal and rounds its
// exact value directly to the nearest float, ties to even. Grammar:
//   price   = [sign] (decimal | hex) | [sign] ("inf" | "infinity") | "nan"
//   decimal = digits with at most one "." (at least one digit) [("e"|"E") [sign] digit+]
//   hex     = ("0x"|"0X") hexdigits with at most one "." (at least one digit)
//             ("p"|"P") [sign] digit+          ; the binary exponent is required
// Words match in any case. An "_" may stand only between two digits (or right
// after "0x" and before a digit); hex letters are digits only in the hex form.
// Every digit counts, in the mantissa and in the exponent, however many there
// are. Refused (nullopt): any other text, and magnitudes that round out of
// range (>= 2^128 - 2^103). Magnitudes <= 2^-150 give a zero of the text's
// sign. Example: "16777217" -> 16777216.0f; "0x1" -> nullopt;
// "1" + 100000 zeros + "e-100000" -> 1.0f.
std::optional<float> parsePrice(std::string_view text);

}  // namespace pricelist
