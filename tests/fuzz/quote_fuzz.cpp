// The quoted text form: it reads back to exactly the input bytes, holds no
// control byte, and escapes a character only when it has to.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "text/quote.hpp"

namespace {

using pricelist::fuzz::fail;

void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Lower-case hex only, as the form promises.
std::optional<char32_t> readHex(std::string_view text, std::size_t at, std::size_t digits) {
  if (at + digits > text.size()) return std::nullopt;
  char32_t value = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    char c = text[at + i];
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (d < 0) return std::nullopt;
    value = value * 16 + static_cast<char32_t>(d);
  }
  return value;
}

// Length of the strictly valid UTF-8 character at `at`, 0 if none starts there.
// Decoded the long way round: assemble, then reject over-long forms,
// surrogates and values past U+10FFFF.
std::size_t utf8Length(std::string_view s, std::size_t at, char32_t& c) {
  auto b = static_cast<unsigned char>(s[at]);
  std::size_t n = b >= 0xF0 && b < 0xF8 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
  if (b >= 0xF8 || n == 0 || at + n > s.size()) return 0;
  c = b & (0x7F >> n);
  for (std::size_t i = 1; i < n; ++i) {
    auto t = static_cast<unsigned char>(s[at + i]);
    if ((t & 0xC0) != 0x80) return 0;
    c = c << 6 | (t & 0x3F);
  }
  constexpr char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < least[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  return n;
}

// Reads the quoted form back, checking on the way that each unit is written
// the one way the form allows.
std::string unquote(std::string_view input, std::string_view q) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') fail("quotes around the form", input, q);
  q = q.substr(1, q.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < q.size();) {
    auto b = static_cast<unsigned char>(q[i]);
    if (b < 0x20 || b == 0x7F) fail("no control byte in the form", input, q);
    if (b == '"') fail("no bare quote inside the form", input, q);
    if (b != '\\') {
      char32_t c = b;
      std::size_t n = b < 0x80 ? 1 : utf8Length(q, i, c);
      if (n == 0) fail("raw bytes outside ASCII form valid UTF-8", input, q);
      if (!pricelist::isPrintable(c)) fail("a raw character is printable", input, q);
      out.append(q.substr(i, n));
      i += n;
      continue;
    }
    if (i + 1 == q.size()) fail("no dangling backslash", input, q);
    char kind = q[i + 1];
    i += 2;
    switch (kind) {
      case '"': out.push_back('"'); continue;
      case '\\': out.push_back('\\'); continue;
      case 'a': out.push_back('\a'); continue;
      case 'b': out.push_back('\b'); continue;
      case 't': out.push_back('\t'); continue;
      case 'n': out.push_back('\n'); continue;
      case 'v': out.push_back('\v'); continue;
      case 'f': out.push_back('\f'); continue;
      case 'r': out.push_back('\r'); continue;
      default: break;
    }
    std::size_t digits = kind == 'x' ? 2 : kind == 'u' ? 4 : kind == 'U' ? 8 : 0;
    if (digits == 0) fail("a known escape", input, q);
    auto value = readHex(q, i, digits);
    if (!value) fail("lower-case hex digits after an escape", input, q);
    i += digits;
    if (kind == 'x') {
      // Named controls use their names; printable ASCII is never escaped.
      if (*value >= 0x07 && *value <= 0x0D) fail("\\x not used for a named control", input, q);
      if (*value >= 0x20 && *value < 0x7F) fail("\\x not used for printable ASCII", input, q);
      // A byte at or above 0x80 is escaped alone only when no valid
      // character starts there; `out` so far is the input up to it.
      char32_t ignored;
      if (*value >= 0x80 && out.size() < input.size() && utf8Length(input, out.size(), ignored) != 0) {
        fail("\\x not used inside a valid character", input, q);
      }
      out.push_back(static_cast<char>(*value));
      continue;
    }
    bool shortForm = kind == 'u';
    if (*value < (shortForm ? 0x80u : 0x10000u) || *value > (shortForm ? 0xFFFFu : 0x10FFFFu) ||
        (*value >= 0xD800 && *value <= 0xDFFF)) {
      fail("\\u and \\U hold scalar values of their own range", input, q);
    }
    if (pricelist::isPrintable(*value)) fail("an escaped character is not printable", input, q);
    appendUtf8(out, *value);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = pricelist::fuzz::asView(data, size);
  std::string out = "item: ";
  pricelist::appendQuoted(out, input);
  FUZZ_CHECK(out.compare(0, 6, "item: ") == 0, input, out);
  const std::string_view form = std::string_view(out).substr(6);
  FUZZ_CHECK(unquote(input, form) == input, input, form);
  FUZZ_CHECK(pricelist::quote(input) == form, input, form);
  return 0;
}
