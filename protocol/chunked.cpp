#include "protocol/chunked.hpp"

#include <algorithm>

#include "base/ascii.hpp"
#include "protocol/byte_classes.hpp"

namespace pricelist::http {

namespace {

using ascii::isOws;

// Same bound as Content-Length, so a size always fits a signed 64-bit count.
constexpr std::uint64_t maxChunkBytes = (std::uint64_t{1} << 63) - 1;

// A byte of a chunk-ext-val token, which also takes obs-text.
bool isValueByte(char c) { return isTchar(c) || static_cast<unsigned char>(c) >= 0x80; }

}  // namespace

// chunked-body = *chunk last-chunk trailer-section CRLF
// chunk        = chunk-size [ chunk-ext ] CRLF chunk-data CRLF
// last-chunk   = 1*("0") [ chunk-ext ] CRLF
// Only CRLF ends a line here, though a head may end its lines with a bare LF:
// this decoder decides where the next request begins, and a front end that
// ends chunk lines only at CRLF would otherwise see other requests in the same
// bytes. A bare CR or LF, or a ";" with no name after it, is malformed.
// A piece's reader goes on where the last call left it, so a body reads the
// same however it is cut.
chunkedDecoder::result chunkedDecoder::feed(std::string_view bytes, std::size_t& consumed,
                                            std::uint64_t& payload) {
  std::size_t i = 0;
  for (;;) {
    progress p{step::finished, 0};
    switch (piece_) {
      case piece::sizeLine: p = readSizeLine(bytes.substr(i)); break;
      case piece::data:
        p = readData(bytes.substr(i));
        payload += p.taken;
        break;
      case piece::dataEnd: p = readDataEnd(bytes.substr(i)); break;
      case piece::trailers: p = readTrailers(bytes.substr(i)); break;
      case piece::done: consumed += i; return result::done;
      case piece::failed: consumed += i; return result::malformed;
    }
    i += p.taken;
    if (p.result == step::needMore) {
      consumed += i;
      return result::needMore;
    }
    piece_ = p.result == step::malformed ? piece::failed : following(piece_);
    at_ = at::start;
  }
}

chunkedDecoder::piece chunkedDecoder::following(piece finished) const {
  switch (finished) {
    case piece::sizeLine: return remaining_ == 0 ? piece::trailers : piece::data;
    case piece::data: return piece::dataEnd;
    case piece::dataEnd: return piece::sizeLine;
    default: return piece::done;
  }
}

// chunk-size [ chunk-ext ] CRLF
// chunk-size = 1*HEXDIG
chunkedDecoder::progress chunkedDecoder::readSizeLine(std::string_view bytes) {
  // Kept in locals while the line is read, so they can stay in registers,
  // and stored when the reader stops (a malformed body needs neither).
  at where = at_;
  std::uint64_t size = remaining_;
  auto needMore = [&] {
    at_ = where;
    remaining_ = size;
    return progress{step::needMore, bytes.size()};
  };
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (where == at::lf) {
      if (c != '\n') return {step::malformed, i};
      remaining_ = size;
      return {step::finished, i + 1};
    }
    if (where != at::start && where != at::sizeDigits) {
      if (!takeExtensionByte(where, c)) return {step::malformed, i};
      continue;
    }
    int digit = ascii::hexValue(c);
    if (digit < 0) {
      if (where == at::start || !endItem(where, c)) return {step::malformed, i};
      continue;
    }
    if (size > (maxChunkBytes >> 4)) return {step::malformed, i};
    size = (size << 4) | static_cast<unsigned>(digit);
    where = at::sizeDigits;
  }
  return needMore();
}

// chunk-ext      = *( BWS ";" BWS chunk-ext-name [ BWS "=" BWS chunk-ext-val ] )
// chunk-ext-name = token
// chunk-ext-val  = token / quoted-string    (obs-text allowed in the token)
// Whitespace may stand only before a ";" or around a "=": "5;a \r\n" is
// malformed, as is "5 \r\n".
bool chunkedDecoder::takeExtensionByte(at& where, char c) {
  switch (where) {
    case at::spaceBeforeExt:
      if (c == ';') where = at::extStart;
      else if (!isOws(c)) return false;
      return true;
    case at::extStart:
      if (isTchar(c)) where = at::extName;
      else if (!isOws(c)) return false;
      return true;
    case at::extName:
      if (c == '=') where = at::valueStart;
      else if (isOws(c)) where = at::spaceAfterName;
      else if (!isTchar(c)) return endItem(where, c);
      return true;
    case at::spaceAfterName:
      if (c == '=') where = at::valueStart;
      else if (c == ';') where = at::extStart;
      else if (!isOws(c)) return false;
      return true;
    case at::valueStart:
      if (c == '"') where = at::quotedValue;
      else if (isValueByte(c)) where = at::tokenValue;
      else if (!isOws(c)) return false;
      return true;
    case at::tokenValue: return isValueByte(c) || endItem(where, c);
    case at::quotedValue:
      if (c == '"') where = at::quotedEnd;
      else if (c == '\\') where = at::quotedPair;
      else if (isControl(c)) return false;
      return true;
    case at::quotedPair:
      if (isControl(c)) return false;
      where = at::quotedValue;
      return true;
    case at::quotedEnd: return endItem(where, c);
    default: return false;
  }
}

bool chunkedDecoder::endItem(at& where, char c) {
  if (c == '\r') where = at::lf;
  else if (c == ';') where = at::extStart;
  else if (isOws(c)) where = at::spaceBeforeExt;
  else return false;
  return true;
}

// chunk-data = 1*OCTET, as many as the size said
chunkedDecoder::progress chunkedDecoder::readData(std::string_view bytes) {
  auto take = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), remaining_));
  remaining_ -= take;
  return {remaining_ == 0 ? step::finished : step::needMore, take};
}

// The CRLF after chunk-data.
chunkedDecoder::progress chunkedDecoder::readDataEnd(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const bool sawCr = at_ == at::lf;
    if (bytes[i] != (sawCr ? '\n' : '\r')) return {step::malformed, i};
    if (sawCr) return {step::finished, i + 1};
    at_ = at::lf;
  }
  return {step::needMore, bytes.size()};
}

// trailer-section CRLF
// trailer-section = *( field-line CRLF )
// field-line      = field-name ":" field-value
// The value may hold any byte but a control other than HTAB. The fields are
// dropped, so nothing more is asked of them; a line that starts with
// whitespace (folding) is malformed.
chunkedDecoder::progress chunkedDecoder::readTrailers(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    switch (at_) {
      case at::start:
        if (c == '\r') at_ = at::lastLf;
        else if (isTchar(c)) at_ = at::fieldName;
        else return {step::malformed, i};
        break;
      case at::fieldName:
        if (c == ':') at_ = at::fieldValue;
        else if (!isTchar(c)) return {step::malformed, i};
        break;
      case at::fieldValue:
        // LF is a control byte, so a bare one fails here too.
        if (c == '\r') at_ = at::lf;
        else if (isControl(c)) return {step::malformed, i};
        break;
      case at::lf:
        if (c != '\n') return {step::malformed, i};
        at_ = at::start;
        break;
      case at::lastLf:
        if (c != '\n') return {step::malformed, i};
        return {step::finished, i + 1};
      default: return {step::malformed, i};
    }
  }
  return {step::needMore, bytes.size()};
}

}  // namespace pricelist::http
