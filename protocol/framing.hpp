#pragma once
// How an answer is framed on the wire, as pure functions that append to a
// buffer: the header block, the pieces of a chunked body and its end. The
// response writer decides when each is produced; these decide the bytes.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace pricelist::http {

using headerFieldValue = std::pair<std::string, std::string>;

struct headerBlockInput {
  int status = 200;
  bool http11 = true;         // "HTTP/1.1" status line; else "HTTP/1.0", never chunked
  bool headMethod = false;    // a HEAD request: no body goes out
  bool keepAlive10 = false;   // an HTTP/1.0 request asked for keep-alive
  bool close = false;         // the connection closes after this answer already
  bool bodyTooLarge = false;  // the unread request body was too large to drop
  bool whole = true;          // the handler returned and its whole body is firstPiece
  std::string_view firstPiece;
  // Fields the handler or router set, in any order, each name at most once;
  // they go out sorted by name.
  std::span<const headerFieldValue> fields;
  std::string_view date;  // the "Date" value
};

// What the header block settled for the rest of the answer.
struct headerBlockOutcome {
  bool close = false;     // the connection closes after the answer
  bool chunked = false;   // body pieces go out as chunks
  bool sendBody = false;  // body bytes go out at all
};

// Appends the status line, the fields, "Date", "Content-Length",
// "Content-Type" (sniffed from the first piece), "Connection" and
// "Transfer-Encoding" as they apply, and the empty line.
headerBlockOutcome appendHeaderBlock(std::string& out, const headerBlockInput& in);

// The size line that goes before a chunk of `size` bytes; the chunk itself is
// followed by chunkEnd.
void appendChunkSize(std::string& out, std::size_t size);
inline constexpr std::string_view chunkEnd = "\r\n";

// A whole chunk: size line, bytes, CRLF. Nothing for an empty piece, whose
// chunk would end the body.
void appendChunk(std::string& out, std::string_view piece);

// The last chunk with an empty trailer section.
void appendLastChunk(std::string& out);

// The value of a field by name, in any case; nullptr when not set.
const std::string* findField(std::span<const headerFieldValue> fields, std::string_view name);

}  // namespace pricelist::http
