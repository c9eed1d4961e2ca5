#include "protocol/query.hpp"

#include <cstddef>

#include "protocol/percent.hpp"

namespace pricelist::http {

namespace {

// The name of a piece decodes to `wanted`; false too when it holds a bad
// escape. Most names need no decoding and are compared as they are.
bool nameIs(std::string_view encoded, std::string_view wanted, std::string& scratch) {
  if (!needsPercentDecoding(encoded, plusMeans::space)) return encoded == wanted;
  return percentDecode(encoded, plusMeans::space, scratch) && scratch == wanted;
}

}  // namespace

// query = piece *( "&" piece )
// piece = name [ "=" value ]   ; ignored when empty, when it holds ";", or
//                              ; when a "%" lacks two hex digits after it
std::string queryValue(std::string_view rawQuery, std::string_view name) {
  std::string scratch;  // a decoded name, reused for every piece
  std::size_t start = 0;
  while (start <= rawQuery.size()) {
    std::size_t end = rawQuery.find('&', start);
    if (end == std::string_view::npos) end = rawQuery.size();
    std::string_view piece = rawQuery.substr(start, end - start);
    start = end + 1;

    if (piece.empty() || piece.find(';') != std::string_view::npos) continue;
    // "=" is no hex digit, so every escape lies wholly in the name or in the
    // value, and a bad one in either drops the whole piece: a matching name
    // whose value is broken must not hide a later good occurrence.
    std::size_t equals = piece.find('=');
    if (!nameIs(piece.substr(0, equals), name, scratch)) continue;
    if (equals == std::string_view::npos) return {};
    std::string_view encoded = piece.substr(equals + 1);
    if (!needsPercentDecoding(encoded, plusMeans::space)) return std::string(encoded);
    std::string value;
    if (!percentDecode(encoded, plusMeans::space, value)) continue;
    return value;
  }
  return {};
}

}  // namespace pricelist::http
