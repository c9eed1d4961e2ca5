#include "protocol/sniff.hpp"

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

namespace pricelist::http {
namespace {

using namespace std::literals;

constexpr std::size_t sniffLimitBytes = 512;

// Text types are labelled with their charset, as every text answer of this
// service is; a byte-order mark names its own encoding.
constexpr auto textHtml = "text/html; charset=utf-8"sv;
constexpr auto textXml = "text/xml; charset=utf-8"sv;
constexpr auto textPlain = "text/plain; charset=utf-8"sv;
constexpr auto textUtf16be = "text/plain; charset=utf-16be"sv;
constexpr auto textUtf16le = "text/plain; charset=utf-16le"sv;
constexpr auto octetStream = "application/octet-stream"sv;

constexpr unsigned char byteAt(std::string_view bytes, std::size_t index) {
  return static_cast<unsigned char>(bytes[index]);
}

constexpr bool isWhitespace(unsigned char byte) {
  return byte == 0x09 || byte == 0x0A || byte == 0x0C || byte == 0x0D || byte == 0x20;
}

// Whether `expected` lies at `offset`; a run past the end is no match.
constexpr bool bytesAt(std::string_view bytes, std::size_t offset, std::string_view expected) {
  return offset <= bytes.size() && bytes.size() - offset >= expected.size() &&
         bytes.compare(offset, expected.size(), expected) == 0;
}

// --- Rows that are algorithms rather than a pattern. Each takes the whole
// examined window; its row's pattern is only a necessary prefix for the
// prefilter on the first two bytes.

// An ISO base media file whose "ftyp" box names the "mp4" brand, as major
// brand or among the compatible brands (the minor version at 12..15 skipped).
bool isMp4(std::string_view bytes) {
  const std::size_t length = bytes.size();
  if (length < 12) return false;
  const std::uint32_t boxSize = std::uint32_t{byteAt(bytes, 0)} << 24 |
                                std::uint32_t{byteAt(bytes, 1)} << 16 | std::uint32_t{byteAt(bytes, 2)} << 8 |
                                std::uint32_t{byteAt(bytes, 3)};
  if (length < boxSize || boxSize % 4 != 0) return false;
  if (!bytesAt(bytes, 4, "ftyp"sv)) return false;
  if (bytesAt(bytes, 8, "mp4"sv)) return true;
  for (std::size_t i = 16; i < boxSize; i += 4) {
    if (bytesAt(bytes, i, "mp4"sv)) return true;
  }
  return false;
}

// Size in bytes of the variable-length integer starting at `bytes[offset]`:
// one more than the count of zero bits before its first set bit, at most 8.
// The bound by `length` is the whole body's length, as the rule states it.
std::size_t vintSize(std::string_view bytes, std::size_t offset) {
  unsigned mask = 0x80;
  std::size_t size = 1;
  while (size < 8 && size < bytes.size()) {
    if ((byteAt(bytes, offset) & mask) != 0) break;
    mask >>= 1;
    ++size;
  }
  return size;
}

// `pattern` at `offset`, possibly after a run of NUL bytes, ending within the
// body (the rule names no other end).
bool paddedAt(std::string_view bytes, std::size_t offset, std::string_view pattern) {
  while (offset < bytes.size() && bytes[offset] == '\0') ++offset;
  return bytesAt(bytes, offset, pattern);
}

// An EBML header whose DocType element (id 42 82) within the first 38 bytes
// holds "webm".
bool isWebm(std::string_view bytes) {
  const std::size_t length = bytes.size();
  if (length < 4 || !bytesAt(bytes, 0, "\x1A\x45\xDF\xA3"sv)) return false;
  for (std::size_t iter = 4; iter < length && iter < 38; ++iter) {
    if (!bytesAt(bytes, iter, "\x42\x82"sv)) continue;
    iter += 2;
    if (iter >= length) return false;
    iter += vintSize(bytes, iter);
    if (iter >= length - 4) return false;
    if (paddedAt(bytes, iter, "webm"sv)) return true;
  }
  return false;
}

constexpr std::array<std::uint32_t, 15> mp3Rates_bitsPerSecond{0,      32000,  40000,  48000,  56000,
                                                               64000,  80000,  96000,  112000, 128000,
                                                               160000, 192000, 224000, 256000, 320000};
constexpr std::array<std::uint32_t, 15> mp25Rates_bitsPerSecond{
    0, 8000, 16000, 24000, 32000, 40000, 48000, 56000, 64000, 80000, 96000, 112000, 128000, 144000, 160000};
constexpr std::array<std::uint32_t, 3> sampleRates_hertz{44100, 48000, 32000};

// The frame-header test kept as the sniffing rules word it, oddities included:
// the sync test rejects only when both halves fail, and the layer test uses
// 4 - b[s+1] rather than 4 - layer. Reads past the end are no match.
bool mp3HeaderAt(std::string_view bytes, std::size_t s) {
  if (bytes.size() < 4 || s + 2 >= bytes.size()) return false;
  const int b1 = byteAt(bytes, s + 1);
  const int b2 = byteAt(bytes, s + 2);
  if (byteAt(bytes, s) != 0xFF && (b1 & 0xE0) != 0xE0) return false;
  if (((b1 & 0x06) >> 1) == 0) return false;
  if (((b2 & 0xF0) >> 4) == 15) return false;
  if (((b2 & 0x0C) >> 2) == 3) return false;
  if ((((4 - b1) & 0x06) >> 1) != 3) return false;
  return true;
}

// Two frame headers, the second where the first frame's size says. The size
// bound reads "length - s": the rules' "s - length" would refuse every body.
bool isMp3WithoutId3(std::string_view bytes) {
  std::size_t s = 0;
  if (!mp3HeaderAt(bytes, s)) return false;
  const unsigned b1 = byteAt(bytes, s + 1);
  const unsigned b2 = byteAt(bytes, s + 2);
  const unsigned version = (b1 & 0x18) >> 3;
  const unsigned rateIndex = (b2 & 0xF0) >> 4;  // 15 refused by the header test
  const std::uint32_t bitrate =
      (version & 1) != 0 ? mp25Rates_bitsPerSecond[rateIndex] : mp3Rates_bitsPerSecond[rateIndex];
  const std::uint32_t frequency = sampleRates_hertz[(b2 & 0x0C) >> 2];  // 3 refused by the header test
  const std::uint32_t scale = version == 1 ? 72 : 144;
  const std::size_t skipped = bitrate * scale / frequency + ((b2 & 0x02) != 0 ? 1 : 0);
  if (skipped < 4 || skipped > bytes.size() - s) return false;
  s += skipped;
  return mp3HeaderAt(bytes, s);
}

// --- The signature table.

enum class skip : std::uint8_t { nothing, whitespace };  // leading bytes ignored
enum class tail : std::uint8_t { none, tag };            // tag: one more byte, SP or ">"

struct signature {
  std::string_view pattern;
  std::string_view mask;  // FF exact, DF ASCII letter in any case, 00 any byte
  skip ignored;
  tail after;
  std::string_view type;
  bool (*confirm)(std::string_view);  // rows that are algorithms; else null
};

constexpr auto ws = skip::whitespace;
constexpr auto none = skip::nothing;
constexpr auto tt = tail::tag;
constexpr auto noTt = tail::none;

// First match wins, so the order is part of the table. Columns: pattern, mask,
// leading bytes ignored, tag-terminating byte after the pattern or not, type,
// algorithm that must also agree.
constexpr std::array signatures{
    // HTML, case-insensitive letters, then a tag-terminating byte.
    signature{"<!DOCTYPE HTML"sv, "\xFF\xFF\xDF\xDF\xDF\xDF\xDF\xDF\xDF\xFF\xDF\xDF\xDF\xDF"sv, ws, tt,
              textHtml, nullptr},
    signature{"<HTML"sv, "\xFF\xDF\xDF\xDF\xDF"sv, ws, tt, textHtml, nullptr},
    signature{"<HEAD"sv, "\xFF\xDF\xDF\xDF\xDF"sv, ws, tt, textHtml, nullptr},
    signature{"<SCRIPT"sv, "\xFF\xDF\xDF\xDF\xDF\xDF\xDF"sv, ws, tt, textHtml, nullptr},
    signature{"<IFRAME"sv, "\xFF\xDF\xDF\xDF\xDF\xDF\xDF"sv, ws, tt, textHtml, nullptr},
    signature{"<H1"sv, "\xFF\xDF\xFF"sv, ws, tt, textHtml, nullptr},
    signature{"<DIV"sv, "\xFF\xDF\xDF\xDF"sv, ws, tt, textHtml, nullptr},
    signature{"<FONT"sv, "\xFF\xDF\xDF\xDF\xDF"sv, ws, tt, textHtml, nullptr},
    signature{"<TABLE"sv, "\xFF\xDF\xDF\xDF\xDF\xDF"sv, ws, tt, textHtml, nullptr},
    signature{"<A"sv, "\xFF\xDF"sv, ws, tt, textHtml, nullptr},
    signature{"<STYLE"sv, "\xFF\xDF\xDF\xDF\xDF\xDF"sv, ws, tt, textHtml, nullptr},
    signature{"<TITLE"sv, "\xFF\xDF\xDF\xDF\xDF\xDF"sv, ws, tt, textHtml, nullptr},
    signature{"<B"sv, "\xFF\xDF"sv, ws, tt, textHtml, nullptr},
    signature{"<BODY"sv, "\xFF\xDF\xDF\xDF\xDF"sv, ws, tt, textHtml, nullptr},
    signature{"<BR"sv, "\xFF\xDF\xDF"sv, ws, tt, textHtml, nullptr},
    signature{"<P"sv, "\xFF\xDF"sv, ws, tt, textHtml, nullptr},
    signature{"<!--"sv, "\xFF\xFF\xFF\xFF"sv, ws, tt, textHtml, nullptr},
    // XML, PDF, PostScript.
    signature{"<?xml"sv, "\xFF\xFF\xFF\xFF\xFF"sv, ws, noTt, textXml, nullptr},
    signature{"%PDF-"sv, "\xFF\xFF\xFF\xFF\xFF"sv, none, noTt, "application/pdf"sv, nullptr},
    signature{"%!PS-Adobe-"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, none, noTt,
              "application/postscript"sv, nullptr},
    // Byte-order marks; four bytes, so a shorter body never has one.
    signature{"\xFE\xFF\0\0"sv, "\xFF\xFF\0\0"sv, none, noTt, textUtf16be, nullptr},
    signature{"\xFF\xFE\0\0"sv, "\xFF\xFF\0\0"sv, none, noTt, textUtf16le, nullptr},
    signature{"\xEF\xBB\xBF\0"sv, "\xFF\xFF\xFF\0"sv, none, noTt, textPlain, nullptr},
    // Images.
    signature{"\0\0\x01\0"sv, "\xFF\xFF\xFF\xFF"sv, none, noTt, "image/x-icon"sv, nullptr},
    signature{"\0\0\x02\0"sv, "\xFF\xFF\xFF\xFF"sv, none, noTt, "image/x-icon"sv, nullptr},
    signature{"BM"sv, "\xFF\xFF"sv, none, noTt, "image/bmp"sv, nullptr},
    signature{"GIF87a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, none, noTt, "image/gif"sv, nullptr},
    signature{"GIF89a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, none, noTt, "image/gif"sv, nullptr},
    signature{"RIFF\0\0\0\0WEBPVP"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF\xFF\xFF"sv, none, noTt,
              "image/webp"sv, nullptr},
    signature{"\x89PNG\r\n\x1A\n"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, none, noTt, "image/png"sv,
              nullptr},
    signature{"\xFF\xD8\xFF"sv, "\xFF\xFF\xFF"sv, none, noTt, "image/jpeg"sv, nullptr},
    // Audio and video.
    signature{"FORM\0\0\0\0AIFF"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv, none, noTt, "audio/aiff"sv,
              nullptr},
    signature{"ID3"sv, "\xFF\xFF\xFF"sv, none, noTt, "audio/mpeg"sv, nullptr},
    signature{"OggS\0"sv, "\xFF\xFF\xFF\xFF\xFF"sv, none, noTt, "application/ogg"sv, nullptr},
    signature{"MThd\0\0\0\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, none, noTt, "audio/midi"sv, nullptr},
    signature{"RIFF\0\0\0\0AVI "sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv, none, noTt, "video/avi"sv,
              nullptr},
    signature{"RIFF\0\0\0\0WAVE"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv, none, noTt, "audio/wave"sv,
              nullptr},
    signature{"\0\0\0\0ftyp"sv, "\0\0\0\0\xFF\xFF\xFF\xFF"sv, none, noTt, "video/mp4"sv, isMp4},
    signature{"\x1A\x45\xDF\xA3"sv, "\xFF\xFF\xFF\xFF"sv, none, noTt, "video/webm"sv, isWebm},
    signature{""sv, ""sv, none, noTt, "audio/mpeg"sv, isMp3WithoutId3},
    // Fonts.
    signature{"\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0LP"sv,
              "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\xFF\xFF"sv, none, noTt,
              "application/vnd.ms-fontobject"sv, nullptr},
    signature{"\0\x01\0\0"sv, "\xFF\xFF\xFF\xFF"sv, none, noTt, "font/ttf"sv, nullptr},
    signature{"OTTO"sv, "\xFF\xFF\xFF\xFF"sv, none, noTt, "font/otf"sv, nullptr},
    signature{"ttcf"sv, "\xFF\xFF\xFF\xFF"sv, none, noTt, "font/collection"sv, nullptr},
    signature{"wOFF"sv, "\xFF\xFF\xFF\xFF"sv, none, noTt, "font/woff"sv, nullptr},
    signature{"wOF2"sv, "\xFF\xFF\xFF\xFF"sv, none, noTt, "font/woff2"sv, nullptr},
    // Archives.
    signature{"\x1F\x8B\x08"sv, "\xFF\xFF\xFF"sv, none, noTt, "application/x-gzip"sv, nullptr},
    signature{"PK\x03\x04"sv, "\xFF\xFF\xFF\xFF"sv, none, noTt, "application/zip"sv, nullptr},
    signature{"Rar!\x1A\x07\0"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, none, noTt,
              "application/x-rar-compressed"sv, nullptr},
    // WebAssembly module magic.
    signature{"\0asm"sv, "\xFF\xFF\xFF\xFF"sv, none, noTt, "application/wasm"sv, nullptr},
};

// Catches transcription slips: a mask as long as its pattern, no pattern bit
// the mask clears (such a row could never match), DF only on upper-case
// letters, and few enough rows for a 64-bit candidate set.
consteval bool wellFormed() {
  if (signatures.size() > 64) return false;
  for (const signature& row : signatures) {
    if (row.pattern.size() != row.mask.size()) return false;
    for (std::size_t i = 0; i < row.pattern.size(); ++i) {
      const auto p = byteAt(row.pattern, i);
      const auto m = byteAt(row.mask, i);
      if ((p & m) != p) return false;
      if (m != 0xFF && m != 0xDF && m != 0x00) return false;
      if (m == 0xDF && (p < 'A' || p > 'Z')) return false;
    }
  }
  return true;
}
static_assert(wellFormed());

// For each value of the first and of the second byte a row looks at (from the
// body's start, or from the first byte after whitespace for rows that skip
// it), the rows whose pattern admits it there, as bits in table order; index
// 256 stands for "no such byte", which only a pattern too short to reach it
// admits. A row outside the set cannot match, so walking only the set gives
// what walking every row would. Most bodies of this service leave a handful
// of rows after the first byte and one or two after the second.
struct candidateSets {
  std::array<std::uint64_t, 256> atStart{};
  std::array<std::uint64_t, 256> afterWhitespace{};
  std::array<std::uint64_t, 257> secondAtStart{};
  std::array<std::uint64_t, 257> secondAfterWhitespace{};
};

consteval candidateSets buildCandidates() {
  candidateSets sets;
  for (std::size_t row = 0; row < signatures.size(); ++row) {
    const signature& s = signatures[row];
    const std::uint64_t bit = std::uint64_t{1} << row;
    const bool skips = s.ignored == skip::whitespace;
    auto& byFirst = skips ? sets.afterWhitespace : sets.atStart;
    auto& bySecond = skips ? sets.secondAfterWhitespace : sets.secondAtStart;
    for (unsigned b = 0; b < 256; ++b) {
      if (s.pattern.empty() || (b & byteAt(s.mask, 0)) == byteAt(s.pattern, 0)) byFirst[b] |= bit;
      if (s.pattern.size() < 2 || (b & byteAt(s.mask, 1)) == byteAt(s.pattern, 1)) bySecond[b] |= bit;
    }
    if (s.pattern.size() < 2) bySecond[256] |= bit;
  }
  return sets;
}
constexpr candidateSets candidates = buildCandidates();

// 00-08, 0B, 0E-1A, 1C-1F; ESC (1B) and form feed (0C) count as text.
constexpr std::array<bool, 256> binaryBytes = [] {
  std::array<bool, 256> binary{};
  for (unsigned byte = 0; byte < 0x20; ++byte) {
    binary[byte] = byte != 0x09 && byte != 0x0A && byte != 0x0C && byte != 0x0D && byte != 0x1B;
  }
  return binary;
}();

// The rows' pattern matching: the length test comes before the whitespace is
// skipped, and a pattern reaching past the end does not match.
bool matches(const signature& row, std::string_view window, std::size_t firstNonWhitespace) {
  const std::size_t tagBytes = row.after == tail::tag ? 1 : 0;
  const std::size_t needed = row.pattern.size() + tagBytes;
  if (window.size() < needed) return false;
  const std::size_t s = row.ignored == skip::whitespace ? firstNonWhitespace : 0;
  if (window.size() - s < needed) return false;
  for (std::size_t p = 0; p < row.pattern.size(); ++p) {
    if ((byteAt(window, s + p) & byteAt(row.mask, p)) != byteAt(row.pattern, p)) return false;
  }
  if (tagBytes != 0) {
    const auto terminator = byteAt(window, s + row.pattern.size());
    if (terminator != ' ' && terminator != '>') return false;
  }
  return row.confirm == nullptr || row.confirm(window);
}

}  // namespace

std::string_view sniffContentType(std::string_view body) {
  const std::string_view window = body.substr(0, sniffLimitBytes);
  std::size_t start = 0;
  while (start < window.size() && isWhitespace(byteAt(window, start))) ++start;

  // The byte at `at`, or 256 past the window's end.
  auto second = [&](std::size_t at) -> std::size_t { return at < window.size() ? byteAt(window, at) : 256; };
  std::uint64_t rows = 0;
  if (!window.empty()) rows |= candidates.atStart[byteAt(window, 0)] & candidates.secondAtStart[second(1)];
  if (start < window.size()) {
    rows |= candidates.afterWhitespace[byteAt(window, start)] &
            candidates.secondAfterWhitespace[second(start + 1)];
  }
  for (; rows != 0; rows &= rows - 1) {
    const signature& row = signatures[static_cast<std::size_t>(std::countr_zero(rows))];
    if (matches(row, window, start)) return row.type;
  }

  for (std::size_t i = start; i < window.size(); ++i) {
    if (binaryBytes[byteAt(window, i)]) return octetStream;
  }
  return textPlain;
}

}  // namespace pricelist::http
