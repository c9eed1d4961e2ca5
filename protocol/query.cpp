#include "protocol/query.hpp"

#include <array>
#include <cstddef>

#include "protocol/percent.hpp"

namespace pricelist::http {

namespace {

// The bytes of a query that matter to finding a piece; every other byte is
// passed over with one load.
enum : unsigned char { plain, pieceEnd, equalsSign, semicolon, escaped };

constexpr std::array<unsigned char, 256> queryBytes = [] {
  std::array<unsigned char, 256> kind{};
  kind['&'] = pieceEnd;
  kind['='] = equalsSign;
  kind[';'] = semicolon;
  kind['%'] = escaped;
  kind['+'] = escaped;
  return kind;
}();

}  // namespace

// query = piece *( "&" piece )
// piece = name [ "=" value ]   ; ignored when empty, when it holds ";", or
//                              ; when a "%" lacks two hex digits after it
std::string queryValue(std::string_view rawQuery, std::string_view name) {
  constexpr std::size_t none = std::string_view::npos;
  const char* data = rawQuery.data();
  const std::size_t size = rawQuery.size();
  std::string scratch;  // a decoded name, reused for every piece that needs one
  std::size_t start = 0;
  while (start <= size) {
    // One look at each byte of the piece finds its end, its first "=", a
    // ";", and whether its name or its value needs decoding.
    std::size_t end = start;
    std::size_t equals = none;
    bool hasSemicolon = false;
    bool nameEscaped = false;
    bool valueEscaped = false;
    for (; end < size; ++end) {
      unsigned char kind = queryBytes[static_cast<unsigned char>(data[end])];
      if (kind == plain) continue;
      if (kind == pieceEnd) break;
      if (kind == equalsSign) {
        if (equals == none) equals = end;
      } else if (kind == semicolon) {
        hasSemicolon = true;
      } else {
        (equals == none ? nameEscaped : valueEscaped) = true;
      }
    }
    const std::size_t pieceStart = start;
    start = end + 1;
    if (end == pieceStart || hasSemicolon) continue;

    // "=" is no hex digit, so every escape lies wholly in the name or in the
    // value, and a bad one in either drops the whole piece: a matching name
    // whose value is broken must not hide a later good occurrence.
    const std::size_t nameEnd = equals == none ? end : equals;
    const std::string_view encodedName(data + pieceStart, nameEnd - pieceStart);
    if (nameEscaped) {
      if (!percentDecode(encodedName, plusMeans::space, scratch) || scratch != name) continue;
    } else if (encodedName != name) {
      continue;
    }
    if (equals == none) return {};
    const std::string_view encoded(data + equals + 1, end - equals - 1);
    if (!valueEscaped) return std::string(encoded);
    std::string value;
    if (!percentDecode(encoded, plusMeans::space, value)) continue;
    return value;
  }
  return {};
}

}  // namespace pricelist::http
