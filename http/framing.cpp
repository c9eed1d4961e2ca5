/*
 * Builds the header block and the chunk framing of an answer by appending to the caller's string,
 * and settles how the client will find the end of the body. appendHeaderBlock() decides this once
 * and returns the decision. The caller has to follow it: after a block marked chunked, the body
 * must go out as chunks and end with appendLastChunk(), or the client keeps waiting.
 */
#include "http/framing.hpp"

#include <charconv>
#include <cstdint>

#include "base/ascii.hpp"
#include "http/sniff.hpp"
#include "http/status.hpp"

namespace pricelist::http {

namespace {

void appendNumber(std::string& out, std::uint64_t n, int base = 10) {
  // The largest 64-bit value takes 20 decimal or 16 hex digits, so the conversion cannot run out
  // of room in the two bases used here.
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, n, base).ptr;
  out.append(digits, end);
}

void appendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ");
  out.append(value);
  out.append("\r\n");
}

// Sorted by name without moving or copying them: answers carry two or three
// fields, so picking the next larger name each time costs less than a sort.
void appendSortedFields(std::string& out, std::span<const headerFieldValue> fields) {
  const headerFieldValue* last = nullptr;
  for (std::size_t n = 0; n < fields.size(); ++n) {
    const headerFieldValue* next = nullptr;
    for (const auto& f : fields) {
      // Names not above the last one written are passed over, so of several fields with the same
      // name only the first in the span goes out. The comparison is by byte and minds case.
      if (last && !(std::string_view(last->first) < std::string_view(f.first))) continue;
      if (!next || std::string_view(f.first) < std::string_view(next->first)) next = &f;
    }
    if (!next) return;
    appendField(out, next->first, next->second);
    last = next;
  }
}

}  // namespace

const std::string* findField(std::span<const headerFieldValue> fields, std::string_view name) {
  for (const auto& f : fields) {
    if (ascii::equalsIgnoringCase(f.first, name)) return &f.second;
  }
  return nullptr;
}

headerBlockOutcome appendHeaderBlock(std::string& out, const headerBlockInput& in) {
  const bool allowsBody = statusAllowsBody(in.status);
  const std::string* connection = findField(in.fields, "Connection");
  headerBlockOutcome o;
  o.sendBody = !in.head && allowsBody;
  o.close = in.close || in.bodyTooLarge || (connection && ascii::hasElement(*connection, "close"));

  out.append(in.http11 ? "HTTP/1.1 " : "HTTP/1.0 ");
  appendNumber(out, static_cast<std::uint64_t>(in.status));
  out.push_back(' ');
  out.append(reasonPhrase(in.status));
  out.append("\r\n");

  appendSortedFields(out, in.fields);
  appendField(out, "Date", in.date);

  // A HEAD answer with no piece gets no length, since 0 might not be what a GET would report.
  if (in.whole && allowsBody && !findField(in.fields, "Content-Length") && !(in.head && in.firstPiece.empty())) {
    out.append("Content-Length: ");
    appendNumber(out, in.firstPiece.size());
    out.append("\r\n");
  }
  if (allowsBody && !in.firstPiece.empty() && !findField(in.fields, "Content-Type")) {
    appendField(out, "Content-Type", sniffContentType(in.firstPiece));
  }

  if (in.http11) {
    if (o.close && !connection) appendField(out, "Connection", "close");
  } else {
    // An HTTP/1.0 client can only reuse the connection when it can tell where
    // the answer ends.
    bool lengthKnown = in.whole || in.head || !allowsBody;
    // HTTP/1.0 has no chunks, so a body sent in parts can only be ended by closing.
    if (in.keepAlive10 && !o.close && lengthKnown) {
      if (!connection) appendField(out, "Connection", "keep-alive");
    } else {
      if (in.bodyTooLarge && !connection) appendField(out, "Connection", "close");
      o.close = true;
    }
  }

  // A HEAD answer is not marked chunked, as sendBody is already false for it.
  o.chunked = !in.whole && in.http11 && o.sendBody;
  if (o.chunked) appendField(out, "Transfer-Encoding", "chunked");
  out.append("\r\n");
  return o;
}

// The size is in hex: 26 bytes give "1a".
void appendChunkSize(std::string& out, std::size_t size) {
  appendNumber(out, size, 16);
  out.append("\r\n");
}

void appendChunk(std::string& out, std::string_view piece) {
  // An empty piece would be written as size 0, which ends the whole body.
  if (piece.empty()) return;
  appendChunkSize(out, piece.size());
  out.append(piece);
  out.append(chunkEnd);
}

void appendLastChunk(std::string& out) { out.append("0\r\n\r\n"); }

}  // namespace pricelist::http
