#pragma once
// Content type of an answer body whose handler named none.

#include <string_view>

namespace pricelist::http {

// The content type detected from the first piece of a body (only its first
// 512 bytes are looked at): leading whitespace (09 0A 0C 0D 20) skipped, the
// HTML signatures in their fixed order, then the XML, PDF, PostScript,
// byte-order-mark, image, audio/video, font, archive and WebAssembly
// signatures in that order, else "text/plain; charset=utf-8" when no byte
// after the whitespace is a binary control byte (00-08, 0B, 0E-1A, 1C-1F),
// else "application/octet-stream". The result is a static string.
// Example: "\n<h1>Items" -> "text/html; charset=utf-8".
std::string_view sniffContentType(std::string_view body);

}  // namespace pricelist::http
