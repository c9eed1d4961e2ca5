#pragma once
// Escaping of values inserted into the list page's HTML text.

#include <cstddef>
#include <string>
#include <string_view>

namespace pricelist {

// Appends `text` to `out` with NUL written as U+FFFD (EF BF BD), and
// " & ' + < > as &#34; &amp; &#39; &#43; &lt; &gt;. Every other byte, invalid
// UTF-8 and controls included, is copied unchanged (the replaced characters
// are all ASCII, which never occurs inside a multi-byte sequence, so a byte
// scan is the same as a scan by characters). Example: "a<b" -> "a&lt;b".
void appendPageEscaped(std::string& out, std::string_view text);

// The most bytes escaping `n` bytes can give: every replacement is at most
// five bytes for one.
constexpr std::size_t pageEscapedMaxBytes(std::size_t n) { return 5 * n; }

// Writes the escaped form of `text` to `out`, which has room for
// pageEscapedMaxBytes(text.size()) bytes; returns the bytes written.
std::size_t pageEscapeInto(char* out, std::string_view text);

}  // namespace pricelist
