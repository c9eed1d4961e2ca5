#pragma once
// Percent-decoding, one for a target's path and its query's names and
// values. They differ only in what "+" means; what a bad escape costs (the
// whole target, or one query piece) is the caller's to decide.

#include <string>
#include <string_view>

namespace pricelist::http {

// What "+" stands for: itself in a path; a space in a query, as forms send it.
enum class plusMeans : unsigned char { plus, space };

// Whether percentDecode would change `encoded`: it holds a "%", or a "+"
// that stands for a space. Lets a caller take text that needs no decoding
// as it is. Inline: every request asks it of its path, and the answer is
// almost always no. For "+" as a space both bytes are looked for in one
// plain pass, since find_first_of("%+") would call memchr once per byte.
inline bool needsPercentDecoding(std::string_view encoded, plusMeans plus) {
  if (plus == plusMeans::plus) return encoded.find('%') != std::string_view::npos;
  for (char c : encoded) {
    if (c == '%' || c == '+') return true;
  }
  return false;
}

// pct-encoded = "%" HEXDIG HEXDIG
// Sets `out` to `encoded` decoded: each "%XX" (hex digits of either case)
// becomes the byte XX, "+" what `plus` says, and every other byte (NUL and
// bytes >= 0x80 included) stays; a decoded byte never starts another
// escape. False when a "%" lacks its two hex digits, `out` then holding
// only part of the text.
bool percentDecode(std::string_view encoded, plusMeans plus, std::string& out);

}  // namespace pricelist::http
