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
chunkedDecoder::result chunkedDecoder::feed(std::string_view bytes, std::size_t& consumed, std::uint64_t& payload) {
  std::size_t i = 0;
  for (;;) {
    step s = step::finished;
    switch (piece_) {
      case piece::sizeLine: s = readSizeLine(bytes, i); break;
      case piece::data: s = readData(bytes, i, payload); break;
      case piece::dataEnd: s = readDataEnd(bytes, i); break;
      case piece::trailers: s = readTrailers(bytes, i); break;
      case piece::done:
        consumed += i;
        return result::done;
      case piece::failed:
        consumed += i;
        return result::malformed;
    }
    if (s == step::needMore) {
      consumed += i;
      return result::needMore;
    }
    if (s == step::malformed) {
      piece_ = piece::failed;
      continue;
    }
    at_ = at::start;
    switch (piece_) {
      case piece::sizeLine: piece_ = remaining_ == 0 ? piece::trailers : piece::data; break;
      case piece::data: piece_ = piece::dataEnd; break;
      case piece::dataEnd: piece_ = piece::sizeLine; break;
      default: piece_ = piece::done; break;
    }
  }
}

// chunk-size [ chunk-ext ] CRLF
// chunk-size = 1*HEXDIG
chunkedDecoder::step chunkedDecoder::readSizeLine(std::string_view bytes, std::size_t& i) {
  for (; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (at_ == at::lf) {
      if (c != '\n') return step::malformed;
      ++i;
      return step::finished;
    }
    if (at_ != at::start && at_ != at::sizeDigits) {
      if (!takeExtensionByte(c)) return step::malformed;
      continue;
    }
    int digit = ascii::hexValue(c);
    if (digit < 0) {
      if (at_ == at::start || !endItem(c)) return step::malformed;
      continue;
    }
    if (remaining_ > (maxChunkBytes >> 4)) return step::malformed;
    remaining_ = (remaining_ << 4) | static_cast<unsigned>(digit);
    at_ = at::sizeDigits;
  }
  return step::needMore;
}

// chunk-ext      = *( BWS ";" BWS chunk-ext-name [ BWS "=" BWS chunk-ext-val ] )
// chunk-ext-name = token
// chunk-ext-val  = token / quoted-string    (obs-text allowed in the token)
// Whitespace may stand only before a ";" or around a "=": "5;a \r\n" is
// malformed, as is "5 \r\n".
bool chunkedDecoder::takeExtensionByte(char c) {
  switch (at_) {
    case at::spaceBeforeExt:
      if (c == ';') at_ = at::extStart;
      else if (!isOws(c)) return false;
      return true;
    case at::extStart:
      if (isTchar(c)) at_ = at::extName;
      else if (!isOws(c)) return false;
      return true;
    case at::extName:
      if (c == '=') at_ = at::valueStart;
      else if (isOws(c)) at_ = at::spaceAfterName;
      else if (!isTchar(c)) return endItem(c);
      return true;
    case at::spaceAfterName:
      if (c == '=') at_ = at::valueStart;
      else if (c == ';') at_ = at::extStart;
      else if (!isOws(c)) return false;
      return true;
    case at::valueStart:
      if (c == '"') at_ = at::quotedValue;
      else if (isValueByte(c)) at_ = at::tokenValue;
      else if (!isOws(c)) return false;
      return true;
    case at::tokenValue:
      return isValueByte(c) || endItem(c);
    case at::quotedValue:
      if (c == '"') at_ = at::quotedEnd;
      else if (c == '\\') at_ = at::quotedPair;
      else if (isControl(c)) return false;
      return true;
    case at::quotedPair:
      if (isControl(c)) return false;
      at_ = at::quotedValue;
      return true;
    case at::quotedEnd:
      return endItem(c);
    default:
      return false;
  }
}

bool chunkedDecoder::endItem(char c) {
  if (c == '\r') at_ = at::lf;
  else if (c == ';') at_ = at::extStart;
  else if (isOws(c)) at_ = at::spaceBeforeExt;
  else return false;
  return true;
}

// chunk-data = 1*OCTET, as many as the size said
chunkedDecoder::step chunkedDecoder::readData(std::string_view bytes, std::size_t& i, std::uint64_t& payload) {
  std::uint64_t take = std::min<std::uint64_t>(bytes.size() - i, remaining_);
  i += static_cast<std::size_t>(take);
  payload += take;
  remaining_ -= take;
  return remaining_ == 0 ? step::finished : step::needMore;
}

// The CRLF after chunk-data.
chunkedDecoder::step chunkedDecoder::readDataEnd(std::string_view bytes, std::size_t& i) {
  for (; i < bytes.size(); ++i) {
    const bool sawCr = at_ == at::lf;
    if (bytes[i] != (sawCr ? '\n' : '\r')) return step::malformed;
    if (sawCr) {
      ++i;
      return step::finished;
    }
    at_ = at::lf;
  }
  return step::needMore;
}

// trailer-section CRLF
// trailer-section = *( field-line CRLF )
// field-line      = field-name ":" field-value
// The value may hold any byte but a control other than HTAB. The fields are
// dropped, so nothing more is asked of them; a line that starts with
// whitespace (folding) is malformed.
chunkedDecoder::step chunkedDecoder::readTrailers(std::string_view bytes, std::size_t& i) {
  for (; i < bytes.size(); ++i) {
    const char c = bytes[i];
    switch (at_) {
      case at::start:
        if (c == '\r') at_ = at::lastLf;
        else if (isTchar(c)) at_ = at::fieldName;
        else return step::malformed;
        break;
      case at::fieldName:
        if (c == ':') at_ = at::fieldValue;
        else if (!isTchar(c)) return step::malformed;
        break;
      case at::fieldValue:
        // LF is a control byte, so a bare one fails here too.
        if (c == '\r') at_ = at::lf;
        else if (isControl(c)) return step::malformed;
        break;
      case at::lf:
        if (c != '\n') return step::malformed;
        at_ = at::start;
        break;
      case at::lastLf:
        if (c != '\n') return step::malformed;
        ++i;
        return step::finished;
      default:
        return step::malformed;
    }
  }
  return step::needMore;
}

}  // namespace pricelist::http
