#include "text/quote.hpp"

#include <array>
#include <cstddef>

#include "text/printable_table.hpp"

namespace pricelist {
namespace {

constexpr char hexDigits[] = "0123456789abcdef";

// Bytes that go out as they came in: printable ASCII other than '"' and '\\'.
// Item names and price texts are almost always made of these alone, so the
// main loop only has to look each byte up here.
constexpr auto plainByte = [] {
  std::array<bool, 256> plain{};
  for (int b = 0x20; b < 0x7F; ++b) {
    plain[b] = b != '"' && b != '\\';
  }
  return plain;
}();

struct decoded {
  char32_t c;
  std::size_t length;  // 0 when no valid sequence starts at the byte
};

constexpr bool isTail(unsigned char b) { return (b & 0xC0) == 0x80; }

// Decodes the sequence that starts at p (p[0] >= 0x80, p < end). RFC 3629:
//   UTF8-2    = %xC2-DF UTF8-tail
//   UTF8-3    = %xE0 %xA0-BF UTF8-tail / %xE1-EC 2( UTF8-tail ) /
//               %xED %x80-9F UTF8-tail / %xEE-EF 2( UTF8-tail )
//   UTF8-4    = %xF0 %x90-BF 2( UTF8-tail ) / %xF1-F3 3( UTF8-tail ) /
//               %xF4 %x80-8F 2( UTF8-tail )
//   UTF8-tail = %x80-BF
// The narrowed second-byte ranges are what rule out over-long forms,
// surrogates and code points above U+10FFFF.
decoded decodeMultiByte(const unsigned char* p, const unsigned char* end) {
  const unsigned char lead = p[0];
  const auto available = static_cast<std::size_t>(end - p);
  if (lead < 0xC2 || lead > 0xF4) return {0, 0};
  if (lead < 0xE0) {
    if (available < 2 || !isTail(p[1])) return {0, 0};
    return {static_cast<char32_t>((lead & 0x1F) << 6 | (p[1] & 0x3F)), 2};
  }
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead < 0xF0) {
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
    if (available < 3 || p[1] < low || p[1] > high || !isTail(p[2])) return {0, 0};
    return {static_cast<char32_t>((lead & 0x0F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F)), 3};
  }
  if (lead == 0xF0) low = 0x90;
  if (lead == 0xF4) high = 0x8F;
  if (available < 4 || p[1] < low || p[1] > high || !isTail(p[2]) || !isTail(p[3])) return {0, 0};
  return {
      static_cast<char32_t>((lead & 0x07) << 18 | (p[1] & 0x3F) << 12 | (p[2] & 0x3F) << 6 | (p[3] & 0x3F)),
      4};
}

void appendHex(std::string& out, char letter, char32_t value, int digits) {
  char buffer[10] = {'\\', letter};
  for (int i = digits - 1; i >= 0; --i) {
    buffer[2 + i] = hexDigits[value & 0xF];
    value >>= 4;
  }
  out.append(buffer, static_cast<std::size_t>(2 + digits));
}

// A decoded character that may not go out as it is.
void appendEscaped(std::string& out, char32_t c) {
  char named = 0;
  switch (c) {
    case '"': named = '"'; break;
    case '\\': named = '\\'; break;
    case '\a': named = 'a'; break;
    case '\b': named = 'b'; break;
    case '\t': named = 't'; break;
    case '\n': named = 'n'; break;
    case '\v': named = 'v'; break;
    case '\f': named = 'f'; break;
    case '\r': named = 'r'; break;
    default: break;
  }
  if (named != 0) {
    const char buffer[2] = {'\\', named};
    out.append(buffer, 2);
  } else if (c < 0x80) {
    appendHex(out, 'x', c, 2);
  } else if (c < 0x10000) {
    appendHex(out, 'u', c, 4);
  } else {
    appendHex(out, 'U', c, 8);
  }
}

}  // namespace

void appendQuoted(std::string& out, std::string_view bytes) {
  // Most inputs come out at their own length; escapes grow the string as needed.
  out.reserve(out.size() + bytes.size() + 2);
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* const end = p + bytes.size();
  // Bytes from `run` to `p` go out unchanged; they are copied in one append
  // when an escape (or the end) interrupts them.
  const auto* run = p;
  const auto flush = [&] {
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
  };
  while (p != end) {
    if (*p < 0x80) {
      if (plainByte[*p]) {
        ++p;
        continue;
      }
      flush();
      appendEscaped(out, *p);
      run = ++p;
      continue;
    }
    const decoded d = decodeMultiByte(p, end);
    if (d.length != 0 && detail::printableInTable(d.c)) {
      p += d.length;
      continue;
    }
    flush();
    if (d.length == 0) {
      appendHex(out, 'x', *p, 2);
      ++p;
    } else {
      appendEscaped(out, d.c);
      p += d.length;
    }
    run = p;
  }
  flush();
  out.push_back('"');
}

std::string quote(std::string_view bytes) {
  std::string out;
  appendQuoted(out, bytes);
  return out;
}

bool isPrintable(char32_t c) {
  if (c < 0x80) return c >= 0x20 && c != 0x7F;
  return c <= detail::maxCodePoint && detail::printableInTable(c);
}

}  // namespace pricelist
