#include "protocol/query.hpp"

#include <cstddef>

#include "base/ascii.hpp"

namespace pricelist::http {

namespace {

// Every "%" is followed by two hex digits.
bool escapesValid(std::string_view text) {
  for (std::size_t i = text.find('%'); i != std::string_view::npos; i = text.find('%', i + 3)) {
    if (i + 2 >= text.size() || ascii::hexValue(text[i + 1]) < 0 || ascii::hexValue(text[i + 2]) < 0) {
      return false;
    }
  }
  return true;
}

// Callers have checked the escapes, so every "%" here starts a full "%XX".
char decodeAt(std::string_view text, std::size_t& i) {
  char c = text[i];
  if (c == '+') return ' ';
  if (c != '%') return c;
  char byte = static_cast<char>(ascii::hexValue(text[i + 1]) * 16 + ascii::hexValue(text[i + 2]));
  i += 2;
  return byte;
}

// find_first_of("%+") would call memchr on the two-byte set once per byte of
// the text; one plain pass costs a fraction of that.
bool needsDecoding(std::string_view text) {
  for (char c : text) {
    if (c == '%' || c == '+') return true;
  }
  return false;
}

// Compares the decoded `encoded` with `wanted` without building the decoded text.
bool decodedEquals(std::string_view encoded, std::string_view wanted) {
  if (!needsDecoding(encoded)) return encoded == wanted;
  std::size_t j = 0;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (j == wanted.size() || decodeAt(encoded, i) != wanted[j]) return false;
    ++j;
  }
  return j == wanted.size();
}

std::string decode(std::string_view encoded) {
  if (!needsDecoding(encoded)) return std::string(encoded);
  std::string out;
  out.reserve(encoded.size());
  for (std::size_t i = 0; i < encoded.size(); ++i) out.push_back(decodeAt(encoded, i));
  return out;
}

}  // namespace

// query = piece *( "&" piece )
// piece = name [ "=" value ]   ; ignored when empty, when it holds ";", or
//                              ; when a "%" lacks two hex digits after it
std::string queryValue(std::string_view rawQuery, std::string_view name) {
  std::size_t start = 0;
  while (start <= rawQuery.size()) {
    std::size_t end = rawQuery.find('&', start);
    if (end == std::string_view::npos) end = rawQuery.size();
    std::string_view piece = rawQuery.substr(start, end - start);
    start = end + 1;

    if (piece.empty() || piece.find(';') != std::string_view::npos) continue;
    // A bad escape anywhere drops the whole piece, so a matching name whose
    // value is broken must not hide a later good occurrence.
    if (!escapesValid(piece)) continue;

    std::size_t equals = piece.find('=');
    std::string_view key = piece.substr(0, equals);
    if (!decodedEquals(key, name)) continue;
    return equals == std::string_view::npos ? std::string{} : decode(piece.substr(equals + 1));
  }
  return {};
}

}  // namespace pricelist::http
