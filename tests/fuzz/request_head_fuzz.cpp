// Request heads and chunked bodies as they arrive over a socket: the end of a
// head is found at the same place however the bytes are cut, and agrees with
// a line-by-line reading; a parsed head only holds what its grammar allows;
// the chunked decoder gives the same result for any cut of its input.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "protocol/chunked.hpp"
#include "protocol/request_head.hpp"

namespace {

using namespace pricelist::http;
using pricelist::fuzz::fail;

// Lines end at LF; a line is empty when it holds nothing or a lone CR. Empty
// lines before the first other line are skipped; the next empty line ends
// the head.
std::size_t referenceHeadEnd(std::string_view bytes) {
  bool seenLine = false;
  std::size_t start = 0;
  for (;;) {
    std::size_t lf = bytes.find('\n', start);
    if (lf == std::string_view::npos) return 0;
    std::string_view line = bytes.substr(start, lf - start);
    bool empty = line.empty() || line == "\r";
    if (empty && seenLine) return lf + 1;
    if (!empty) seenLine = true;
    start = lf + 1;
  }
}

// Cut points for feeding bytes in pieces of 1 to 64 bytes, drawn from a
// small generator that the input seeds, so every cut pattern can occur.
class cutter {
 public:
  explicit cutter(std::uint32_t seed) : state_(seed * 2654435761u + 1) {}
  std::vector<std::size_t> cuts(std::size_t size) {
    std::vector<std::size_t> ends;
    std::size_t at = 0;
    while (at < size) {
      state_ ^= state_ << 13;
      state_ ^= state_ >> 17;
      state_ ^= state_ << 5;
      at += 1 + state_ % 64;
      ends.push_back(at < size ? at : size);
    }
    return ends;
  }

 private:
  std::uint32_t state_;
};

bool isTchar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}
bool isControl(char c) { return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F; }

bool within(std::string_view part, std::string_view whole) {
  return part.empty() ||
         (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

void checkHead(std::string_view input, std::string_view head) {
  requestHead parsed;
  headStatus status = parseRequestHead(head, parsed);
  if (status != headStatus::complete) return;
  if (parsed.method.empty()) fail("a method", input, head);
  for (char c : parsed.method) {
    if (!isTchar(c)) fail("the method is a token", input, parsed.method);
  }
  if (parsed.target.empty() || parsed.target.find_first_of(" \r\n") != std::string_view::npos) {
    fail("the target is non-empty with no SP, CR or LF", input, parsed.target);
  }
  if (!within(parsed.method, head) || !within(parsed.target, head)) fail("views point into the head", input);
  if (parsed.major != 1 && !parsed.http2Preface()) fail("HTTP/1.x or the preface", input, head);
  for (const headerField& f : parsed.fields) {
    if (f.name.empty() || !within(f.name, head) || !within(f.value, head)) fail("field views", input, f.name);
    for (char c : f.name) {
      if (!isTchar(c)) fail("field names are tokens", input, f.name);
    }
    for (char c : f.value) {
      if (isControl(c)) fail("field values hold no control byte but HTAB", input, f.value);
    }
    if (!f.value.empty() && (f.value.front() == ' ' || f.value.front() == '\t' || f.value.back() == ' ' ||
                             f.value.back() == '\t')) {
      fail("field values are trimmed", input, f.value);
    }
  }
  if (parsed.chunked && parsed.contentLength) fail("never both chunked and a length", input, head);
  // The same bytes elsewhere in memory parse the same way.
  std::string copy(head);
  requestHead again;
  if (parseRequestHead(copy, again) != status || again.fields.size() != parsed.fields.size() ||
      again.target != parsed.target || again.chunked != parsed.chunked ||
      again.contentLength != parsed.contentLength) {
    fail("parsing is a function of the bytes", input, head);
  }
}

struct decoded {
  chunkedDecoder::result result;
  std::size_t consumed = 0;
  std::uint64_t payload = 0;
};

// The chunked body read at once from a complete buffer, by its grammar:
//   chunked-body = *chunk last-chunk trailer-section CRLF
//   chunk        = chunk-size *ext CRLF chunk-data CRLF
//   last-chunk   = 1*"0" *ext CRLF
//   ext          = BWS ";" BWS tchar+ [ BWS "=" BWS ( value | quoted ) ]
//   value        = 1*( tchar | obs-text )
//   quoted       = DQUOTE *( byte but DQUOTE, "\" or a control | "\" non-control ) DQUOTE
//   trailer-section = *( tchar+ ":" text CRLF )
// where only CRLF ends a line, text holds no control byte but HTAB, and a
// size must stay below 2^63. `consumed` is where it stopped: after the last
// LF when done, at the offending byte when malformed.
decoded referenceChunked(std::string_view b) {
  constexpr std::uint64_t maxSize = (std::uint64_t{1} << 63) - 1;
  const std::size_t n = b.size();
  std::size_t i = 0;
  std::uint64_t payload = 0;
  const auto more = [&] { return decoded{chunkedDecoder::result::needMore, n, payload}; };
  const auto bad = [&] { return decoded{chunkedDecoder::result::malformed, i, payload}; };
  // 0: a CRLF was read; 1: the bytes ran out; 2: something else is there.
  const auto crlf = [&] {
    if (i == n) return 1;
    if (b[i] != '\r') return 2;
    if (++i == n) return 1;
    if (b[i] != '\n') return 2;
    ++i;
    return 0;
  };
  const auto ows = [&] {
    std::size_t from = i;
    while (i < n && (b[i] == ' ' || b[i] == '\t')) ++i;
    return i != from;
  };
  const auto isValueByte = [](char c) { return isTchar(c) || static_cast<unsigned char>(c) >= 0x80; };
  // Text up to the CR without control bytes; false at a control byte.
  const auto text = [&] {
    while (i < n && b[i] != '\r') {
      if (isControl(b[i])) return false;
      ++i;
    }
    return true;
  };
  for (;;) {
    std::uint64_t size = 0;
    std::size_t digits = 0;
    for (; i < n; ++i, ++digits) {
      char c = b[i];
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (d < 0) break;
      if (size > (maxSize - static_cast<unsigned>(d)) / 16) return bad();
      size = size * 16 + static_cast<unsigned>(d);
    }
    if (i == n) return more();
    if (digits == 0) return bad();
    // Extensions, each after the size or the one before.
    for (;;) {
      const bool space = ows();
      if (i == n) return more();
      if (b[i] != ';') {
        if (space) return bad();  // whitespace only ahead of a ";"
        break;
      }
      ++i;
      ows();
      if (i == n) return more();
      if (!isTchar(b[i])) return bad();
      while (i < n && isTchar(b[i])) ++i;
      const bool spaceAfterName = ows();
      if (i == n) return more();
      if (b[i] == ';') {
        continue;
      }
      if (b[i] != '=') {
        if (spaceAfterName) return bad();
        break;
      }
      ++i;
      ows();
      if (i == n) return more();
      if (b[i] == '"') {
        for (++i;; ++i) {
          if (i == n) return more();
          if (b[i] == '"') break;
          if (b[i] == '\\') {
            if (++i == n) return more();
          }
          if (isControl(b[i])) return bad();
        }
        ++i;
      } else {
        if (!isValueByte(b[i])) return bad();
        while (i < n && isValueByte(b[i])) ++i;
      }
    }
    if (int r = crlf(); r != 0) return r == 1 ? more() : bad();
    if (size == 0) break;
    if (n - i < size) {
      payload += n - i;
      return more();
    }
    i += static_cast<std::size_t>(size);
    payload += size;
    if (int r = crlf(); r != 0) return r == 1 ? more() : bad();
  }
  for (;;) {
    if (i == n) return more();
    if (b[i] == '\r') {
      if (int r = crlf(); r != 0) return r == 1 ? more() : bad();
      return decoded{chunkedDecoder::result::done, i, payload};
    }
    if (!isTchar(b[i])) return bad();
    while (i < n && isTchar(b[i])) ++i;
    if (i == n) return more();
    if (b[i] != ':') return bad();
    ++i;
    if (!text()) return bad();
    if (int r = crlf(); r != 0) return r == 1 ? more() : bad();
  }
}

decoded decodeInPieces(std::string_view body, const std::vector<std::size_t>& ends) {
  chunkedDecoder decoder;
  decoded d{chunkedDecoder::result::needMore};
  std::size_t from = 0;
  for (std::size_t end : ends) {
    // The caller keeps unread bytes and hands them over again with the new ones.
    std::size_t before = d.consumed;
    d.result = decoder.feed(body.substr(from, end - from), d.consumed, d.payload);
    from += d.consumed - before;
    if (d.result != chunkedDecoder::result::needMore) break;
  }
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = pricelist::fuzz::asView(data, size);
  if (size < 2) return 0;
  // Two leading bytes seed the cut points; the rest is what a client sent.
  cutter pieces(static_cast<std::uint32_t>(data[0] << 8 | data[1]));
  const std::string_view bytes = input.substr(2);

  std::size_t scanned = 0;
  const std::size_t whole = findHeadEnd(bytes, scanned);
  if (whole != referenceHeadEnd(bytes))
    fail("the head ends at the first empty line after a non-empty one", input);
  if (whole == 0 && headCannotFit(bytes.size()) != (bytes.size() > maxHeadBytes + 1))
    fail("headCannotFit", input);

  // Growing buffer, as the connection reads it.
  const std::vector<std::size_t> ends = pieces.cuts(bytes.size());
  std::size_t progress = 0;
  std::size_t found = 0;
  for (std::size_t end : ends) {
    found = findHeadEnd(bytes.substr(0, end), progress);
    if (found != 0) break;
    if (progress > end) fail("progress stays within the bytes seen", input);
  }
  if (found != whole) fail("the end found piece by piece is the end found at once", input);

  if (whole != 0) {
    checkHead(input, bytes.substr(0, whole));
    // Whatever follows the head, read as a chunked body.
    const std::string_view body = bytes.substr(whole);
    const decoded atOnce = decodeInPieces(body, {body.size()});
    const decoded expected = referenceChunked(body);
    if (atOnce.result != expected.result || atOnce.consumed != expected.consumed ||
        atOnce.payload != expected.payload) {
      fail("the chunked body reads as its grammar says", input, body);
    }
    std::vector<std::size_t> single;
    for (std::size_t i = 1; i <= body.size(); ++i) single.push_back(i);
    const decoded byByte = decodeInPieces(body, single);
    const decoded cut = decodeInPieces(body, pieces.cuts(body.size()));
    for (const decoded& d : {byByte, cut}) {
      if (d.result != atOnce.result || d.payload != atOnce.payload || d.consumed != atOnce.consumed) {
        fail("the chunked result does not depend on the cuts", input, body);
      }
    }
    if (atOnce.consumed > body.size() || atOnce.payload > atOnce.consumed) {
      fail("the decoder counts no more than it was given", input, body);
    }
  }
  return 0;
}
