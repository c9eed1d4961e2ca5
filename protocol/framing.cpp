#include "protocol/framing.hpp"

#include <charconv>
#include <cstdint>
#include <cstring>

#include "base/ascii.hpp"
#include "protocol/sniff.hpp"
#include "protocol/status.hpp"

namespace pricelist::http {

namespace {

// A header block is a dozen small pieces; gathered on the stack and appended
// to the output at once, they cost less than as many std::string appends
// (each checks capacity and calls memcpy; bench/README.md has the counts). A
// piece that does not fit goes on after what was gathered, so the bytes are
// the same either way.
class blockText {
 public:
  explicit blockText(std::string& out) : out_(out) {}
  blockText(const blockText&) = delete;
  blockText& operator=(const blockText&) = delete;

  void add(std::string_view piece) {
    if (piece.size() > sizeof text_ - used_) {
      flush();
      if (piece.size() > sizeof text_) {
        out_.append(piece);
        return;
      }
    }
    std::memcpy(text_ + used_, piece.data(), piece.size());
    used_ += piece.size();
  }
  // Literals: with the size known at compile time the copy becomes a few
  // moves instead of a call to memcpy.
  template <std::size_t n>
  void add(const char (&literal)[n]) {
    static_assert(n - 1 <= sizeof text_);
    if (n - 1 > sizeof text_ - used_) flush();
    std::memcpy(text_ + used_, literal, n - 1);
    used_ += n - 1;
  }
  void flush() {
    out_.append(text_, used_);
    used_ = 0;
  }

 private:
  std::string& out_;
  char text_[512];
  std::size_t used_ = 0;
};

void appendNumber(blockText& out, std::uint64_t n) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.add({digits, static_cast<std::size_t>(end - digits)});
}

// A literal name (the fields the framing adds itself) is copied with its
// size known at compile time; a handler's name as a string_view.
template <typename fieldName>
void appendField(blockText& out, const fieldName& name, std::string_view value) {
  out.add(name);
  out.add(": ");
  out.add(value);
  out.add("\r\n");
}

// Sorted by name without moving or copying them: answers carry two or three
// fields, so picking the next larger name each time costs less than a sort.
void appendSortedFields(blockText& out, std::span<const headerFieldValue> fields) {
  const headerFieldValue* last = nullptr;
  for (std::size_t n = 0; n < fields.size(); ++n) {
    const headerFieldValue* next = nullptr;
    for (const auto& f : fields) {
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
  o.sendBody = !in.headMethod && allowsBody;
  o.close = in.close || in.bodyTooLarge || (connection && ascii::hasElement(*connection, "close"));

  blockText text(out);

  if (in.http11) {
    text.add("HTTP/1.1 ");
  } else {
    text.add("HTTP/1.0 ");
  }
  if (in.status >= 100 && in.status <= 999) {
    // Every status this service sends has three digits: written with the
    // space after them as one small fixed-size piece.
    const char code[] = {static_cast<char>('0' + in.status / 100),
                         static_cast<char>('0' + in.status / 10 % 10),
                         static_cast<char>('0' + in.status % 10), ' ', '\0'};
    text.add(code);
  } else {
    appendNumber(text, static_cast<std::uint64_t>(in.status));
    text.add(" ");
  }
  text.add(reasonPhrase(in.status));
  text.add("\r\n");

  appendSortedFields(text, in.fields);
  appendField(text, "Date", in.date);

  if (in.whole && allowsBody && !findField(in.fields, "Content-Length") &&
      !(in.headMethod && in.firstPiece.empty())) {
    text.add("Content-Length: ");
    appendNumber(text, in.firstPiece.size());
    text.add("\r\n");
  }
  if (allowsBody && !in.firstPiece.empty() && !findField(in.fields, "Content-Type")) {
    appendField(text, "Content-Type", sniffContentType(in.firstPiece));
  }

  if (in.http11) {
    if (o.close && !connection) appendField(text, "Connection", "close");
  } else {
    // An HTTP/1.0 client can only reuse the connection when it can tell where
    // the answer ends.
    bool lengthKnown = in.whole || in.headMethod || !allowsBody;
    if (in.keepAlive10 && !o.close && lengthKnown) {
      if (!connection) appendField(text, "Connection", "keep-alive");
    } else {
      if (in.bodyTooLarge && !connection) appendField(text, "Connection", "close");
      o.close = true;
    }
  }

  o.chunked = !in.whole && in.http11 && o.sendBody;
  if (o.chunked) appendField(text, "Transfer-Encoding", "chunked");
  text.add("\r\n");
  text.flush();
  return o;
}

void appendChunkSize(std::string& out, std::size_t size) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, size, 16).ptr;
  out.append(digits, end);
  out.append("\r\n");
}

void appendChunk(std::string& out, std::string_view piece) {
  if (piece.empty()) return;
  appendChunkSize(out, piece.size());
  out.append(piece);
  out.append(chunkEnd);
}

void appendLastChunk(std::string& out) { out.append("0\r\n\r\n"); }

}  // namespace pricelist::http
