#pragma once
// The quoted text form that answers use to echo client input: every byte the
// service received is visible in it, invisible, unprintable and non-UTF-8 ones
// included.

#include <string>
#include <string_view>

namespace pricelist {

// Appends `bytes` to `out` in quoted form: a double quote, each unit of the
// input (a strictly valid UTF-8 character, or else one byte), a double quote.
// Invalid bytes become \xNN; '"' and '\\' get a backslash; printable
// characters (Unicode 13.0.0: U+0020 and categories L, M, N, P, S) stay as
// UTF-8; \a \b \t \n \v \f \r by name; other C0 controls and U+007F as \xNN;
// other characters below U+10000 as \uNNNN, the rest as \UNNNNNNNN. Hex digits
// are lower case. Never fails. Example: "a\tb" -> "\"a\\tb\"".
void appendQuoted(std::string& out, std::string_view bytes);

// The quoted form of `bytes` as a new string.
std::string quote(std::string_view bytes);

// Whether code point `c` is printable as defined above (Unicode 13.0.0).
bool isPrintable(char32_t c);

}  // namespace pricelist
