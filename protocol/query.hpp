#pragma once
// Reading one query parameter by name, decoded afresh on each read.

#include <string>
#include <string_view>

namespace pricelist::http {

// The decoded value of the first piece of `rawQuery` whose decoded name is
// `name`, else "". Pieces are cut at every "&"; empty pieces, pieces holding
// ";" (before decoding) and pieces with a "%" not followed by two hex digits
// are ignored. A piece splits at its first "=" (no "=": empty value, still an
// occurrence). Decoding: "%XX" (either case) -> that byte, "+" -> space, all
// other bytes (NUL and >= 0x80 included) unchanged.
// Example: queryValue("item&item=shoes", "item") -> "".
std::string queryValue(std::string_view rawQuery, std::string_view name);

}  // namespace pricelist::http
