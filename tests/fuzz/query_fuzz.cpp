// Reading a query parameter: a value put into a query under a known name
// comes back whole whatever bytes it holds and however it was escaped, and on
// any query the reader agrees with a plain split-then-decode reading.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "protocol/query.hpp"

namespace {

using pricelist::fuzz::hexDigit;

// The whole piece decoded, or nullopt when a "%" lacks two hex digits.
std::optional<std::string> decodeAll(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] != '%') {
      out.push_back(s[i]);
    } else if (i + 2 < s.size() && hexDigit(s[i + 1]) >= 0 && hexDigit(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexDigit(s[i + 1]) * 16 + hexDigit(s[i + 2])));
      i += 2;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// Straightforward reading: cut at "&", drop empty pieces, pieces with ";"
// and pieces that do not decode, split the rest at the first "=", decode both
// halves in full and compare names.
std::string referenceValue(std::string_view query, std::string_view name) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    std::size_t amp = query.find('&', start);
    pieces.push_back(
        query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start));
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  for (std::string_view piece : pieces) {
    if (piece.empty() || piece.find(';') != std::string_view::npos) continue;
    auto whole = decodeAll(piece);
    if (!whole) continue;
    std::size_t eq = piece.find('=');
    auto key = decodeAll(piece.substr(0, eq));
    if (*key != name) continue;
    return eq == std::string_view::npos ? std::string() : *decodeAll(piece.substr(eq + 1));
  }
  return {};
}

// Escapes `text` so that it decodes back to itself inside one piece: "&",
// "=", ";", "%", "+" and the bytes `provider` picks are written "%XX" in a
// case it picks; a space may go out as "+".
std::string encode(std::string_view text, FuzzedDataProvider& provider) {
  static constexpr char upper[] = "0123456789ABCDEF";
  static constexpr char lower[] = "0123456789abcdef";
  std::string out;
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    bool must = c == '&' || c == '=' || c == ';' || c == '%' || c == '+';
    if (c == ' ' && provider.ConsumeBool()) {
      out.push_back('+');
    } else if (must || provider.ConsumeBool()) {
      const char* hex = provider.ConsumeBool() ? upper : lower;
      out.push_back('%');
      out.push_back(hex[b >> 4]);
      out.push_back(hex[b & 0xF]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = pricelist::fuzz::asView(data, size);
  FuzzedDataProvider provider(data, size);
  std::string name = provider.ConsumeRandomLengthString(64);
  std::string value = provider.ConsumeRandomLengthString(256);
  // Pieces the reader must pass over: they hold ";", or an escape that is cut short.
  std::string ignored = provider.ConsumeRandomLengthString(64);
  for (char& c : ignored) {
    if (c == '&') c = '_';  // each ignored piece stays one piece
  }
  std::string tail = provider.ConsumeRandomLengthString(256);
  std::string raw = provider.ConsumeRemainingBytesAsString();

  // Any query at all: the same answer as the plain reading.
  FUZZ_CHECK(pricelist::http::queryValue(raw, name) == referenceValue(raw, name), input, raw);

  // A value put in under `name` comes back, after ignored pieces and before
  // anything at all.
  FuzzedDataProvider choices(data, size);
  std::string query;
  if (!ignored.empty()) {
    query += ignored + ";&" + ignored + "%";
    if (ignored.size() > 1) query += ignored.substr(0, 1) + "%g0";
    query += "&&";
  }
  query += encode(name, choices);
  query += "=";
  query += encode(value, choices);
  query += "&";
  query += tail;
  std::string got = pricelist::http::queryValue(query, name);
  FUZZ_CHECK(got == value, input, query);
  // Without "=", an occurrence of the name still counts, with an empty value.
  std::string bare = encode(name, choices) + "&" + encode(name, choices) + "=" + encode(value, choices);
  if (!name.empty()) FUZZ_CHECK(pricelist::http::queryValue(bare, name).empty(), input, bare);
  return 0;
}
