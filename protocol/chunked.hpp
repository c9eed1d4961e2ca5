#pragma once
// Chunked request bodies, read only to find where they end: handlers never
// read a body, so the connection drops it and goes on with the next request.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace pricelist::http {

// Incremental decoder of a chunked request body, used to find where the body
// ends (and drop it). Chunk extensions and trailer fields are read and dropped.
// Every line of the framing must end with CRLF; a bare CR or LF, or a chunk
// extension without a name, makes the body malformed, and so does a chunk
// size above 2^63-1.
class chunkedDecoder {
 public:
  enum class result { needMore, done, malformed };

  // Reads from `bytes`; adds the bytes read to `consumed` and the chunk data
  // bytes among them to `payload`. `needMore` when every byte was read and
  // the body goes on; `done` once the last chunk and the trailer section
  // have been read, later bytes left unread; `malformed` at the first byte
  // the body may not hold there, which is not counted as read. Once done or
  // malformed, it stays so and reads nothing more.
  result feed(std::string_view bytes, std::size_t& consumed, std::uint64_t& payload);

 private:
  // What reading one piece of the body came to.
  enum class step : unsigned char { finished, needMore, malformed };
  // A reader's answer: the step, and how many of the bytes it was given it
  // took (past the piece's end when finished; up to the byte that broke it
  // when malformed).
  struct progress {
    step result;
    std::size_t taken;
  };

  // The pieces of a body in the order they come.
  enum class piece : unsigned char { sizeLine, data, dataEnd, trailers, done, failed };

  // How far the current piece has been read. Every piece begins at `start`;
  // only lines need more.
  enum class at : unsigned char {
    start,           // size line: no digit yet; trailers: a line's first byte
    sizeDigits,      // size line: within the size
    spaceBeforeExt,  // after whitespace behind the size or a value: only ";" may follow
    extStart,        // after ";": the name, maybe after whitespace
    extName,
    spaceAfterName,  // "=" or ";" may follow
    valueStart,      // after "=": the value, maybe after whitespace
    tokenValue,
    quotedValue,
    quotedPair,  // after "\" in a quoted value
    quotedEnd,   // after the closing quote
    fieldName,   // trailers
    fieldValue,
    lastLf,  // trailers: the CR of the empty line ending them was read
    lf,      // any line: its CR was read
  };

  // The piece after `finished`: the size line of the last chunk (size 0)
  // leads to the trailers.
  piece following(piece finished) const;

  // Each reads its piece on from the first of `bytes`, the unread ones.
  progress readSizeLine(std::string_view bytes);
  progress readData(std::string_view bytes);
  progress readDataEnd(std::string_view bytes);
  progress readTrailers(std::string_view bytes);

  // Takes one byte of the size line's extensions; false when it may not
  // stand there.
  static bool takeExtensionByte(at& where, char c);
  // Takes the byte after a size or an extension item, which may start the
  // next extension or the line end; false when it can do neither.
  static bool endItem(at& where, char c);

  piece piece_ = piece::sizeLine;
  at at_ = at::start;
  // The size while its digits arrive, then the data bytes still to come.
  std::uint64_t remaining_ = 0;
};

}  // namespace pricelist::http
