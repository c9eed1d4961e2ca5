#include "http/writer.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "base/ascii.hpp"
#include "http/date.hpp"
#include "http/sniff.hpp"
#include "http/status.hpp"

namespace pricelist::http {

namespace {

using ascii::equalsIgnoringCase;

void appendNumber(std::string& out, std::uint64_t n, int base = 10) {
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

}  // namespace

void responseWriter::reset(const exchangeFacts& facts) {
  facts_ = facts;
  bodyLen_ = 0;
  status_ = 0;
  headers_.clear();
  headerSent_ = false;
  chunked_ = false;
  sendBody_ = !facts.head;
  failed_ = false;
  close_ = facts.close;
  bodyTooLarge_ = false;
}

void responseWriter::setStatus(int code) {
  if (status_ == 0 && !headerSent_) status_ = code;
}

void responseWriter::setHeader(std::string_view name, std::string_view value) {
  if (headerSent_) return;
  for (auto& field : headers_) {
    if (field.first == name) {
      field.second.assign(value);
      return;
    }
  }
  headers_.emplace_back(name, value);
}

const std::string* responseWriter::findHeader(std::string_view name) const {
  for (const auto& field : headers_) {
    if (equalsIgnoringCase(field.first, name)) return &field.second;
  }
  return nullptr;
}

asio::awaitable<void> responseWriter::write(std::string_view bytes) {
  if (status_ == 0) status_ = 200;
  if (failed_ || (headerSent_ && !sendBody_) || !statusAllowsBody(status_)) co_return;
  // A buffered writer: fill the free space and pass full buffers on; a write
  // larger than the whole buffer, arriving while it is empty, goes on as is.
  while (bytes.size() > bodyBufferBytes - bodyLen_) {
    if (bodyLen_ == 0) {
      co_await emitPiece(bytes);
      co_return;
    }
    std::size_t n = bodyBufferBytes - bodyLen_;
    std::memcpy(body_ + bodyLen_, bytes.data(), n);
    bytes.remove_prefix(n);
    bodyLen_ = bodyBufferBytes;
    co_await emitPiece({body_, bodyLen_});
    bodyLen_ = 0;
    if (failed_ || !sendBody_) co_return;
  }
  if (!bytes.empty()) {
    std::memcpy(body_ + bodyLen_, bytes.data(), bytes.size());
    bodyLen_ += bytes.size();
  }
}

asio::awaitable<void> responseWriter::startHeaderBlock(std::string_view firstPiece, bool whole) {
  bool tooLarge = co_await sink_.skipUnreadBody();
  completeHeaderBlock(tooLarge, firstPiece, whole);
}

void responseWriter::completeHeaderBlock(bool bodyTooLarge, std::string_view firstPiece, bool whole) {
  bodyTooLarge_ = bodyTooLarge;
  const std::string* connection = findHeader("Connection");
  close_ = facts_.close || bodyTooLarge_ || (connection && ascii::hasElement(*connection, "close"));
  appendHeaderBlock(sink_.pending(), whole, firstPiece);
  headerSent_ = true;
}

bool responseWriter::finishInline() {
  if (failed_ || headerSent_ || sink_.unreadBody()) return false;
  if (status_ == 0) status_ = 200;
  std::string_view body(body_, bodyLen_);
  completeHeaderBlock(false, body, true);
  if (sendBody_ && statusAllowsBody(status_)) sink_.pending().append(body);
  return true;
}

asio::awaitable<void> responseWriter::emitPiece(std::string_view piece) {
  if (!headerSent_) co_await startHeaderBlock(piece, false);
  if (!sendBody_) co_return;  // HEAD: the header block waits in pending()
  std::string& out = sink_.pending();
  std::string_view tail;
  if (chunked_) {
    appendNumber(out, piece.size(), 16);
    out.append("\r\n");
    tail = "\r\n";
  }
  // Pieces gather up to a bound before they leave: one system call per 2048
  // bytes would cost more than the page. The bound keeps a slow reader's
  // memory small, and the handler still waits whenever the socket does.
  if (out.size() + piece.size() + tail.size() <= coalescedSendBytes) {
    out.append(piece);
    out.append(tail);
    co_return;
  }
  if (!co_await sink_.send(piece, tail)) failed_ = true;
}

asio::awaitable<void> responseWriter::finish() {
  if (failed_) co_return;
  if (status_ == 0) status_ = 200;
  std::string_view rest(body_, bodyLen_);
  if (!headerSent_) {
    co_await startHeaderBlock(rest, true);
    if (sendBody_ && statusAllowsBody(status_)) sink_.pending().append(rest);
    co_return;
  }
  if (!sendBody_) co_return;
  std::string& out = sink_.pending();
  if (chunked_) {
    if (!rest.empty()) {
      appendNumber(out, rest.size(), 16);
      out.append("\r\n");
      out.append(rest);
      out.append("\r\n");
    }
    out.append("0\r\n\r\n");
  } else {
    out.append(rest);
  }
  bodyLen_ = 0;
}

void responseWriter::appendHeaderBlock(std::string& out, bool whole, std::string_view firstPiece) {
  int code = status();
  bool allowsBody = statusAllowsBody(code);
  if (!allowsBody) sendBody_ = false;

  out.append(facts_.http11 ? "HTTP/1.1 " : "HTTP/1.0 ");
  appendNumber(out, static_cast<std::uint64_t>(code));
  out.push_back(' ');
  out.append(reasonPhrase(code));
  out.append("\r\n");

  std::sort(headers_.begin(), headers_.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [name, value] : headers_) appendField(out, name, value);

  appendField(out, "Date", currentHttpDate());

  if (whole && allowsBody && !findHeader("Content-Length") && !(facts_.head && bodyLen_ == 0)) {
    out.append("Content-Length: ");
    appendNumber(out, bodyLen_);
    out.append("\r\n");
  }
  if (allowsBody && !firstPiece.empty() && !findHeader("Content-Type")) {
    appendField(out, "Content-Type", sniffContentType(firstPiece));
  }

  bool connectionSet = findHeader("Connection") != nullptr;
  if (facts_.http11) {
    if (close_ && !connectionSet) appendField(out, "Connection", "close");
  } else {
    // An HTTP/1.0 client can only reuse the connection when it can tell where
    // the answer ends.
    bool lengthKnown = whole || facts_.head || !allowsBody;
    if (facts_.keepAlive10 && !close_ && lengthKnown) {
      if (!connectionSet) appendField(out, "Connection", "keep-alive");
    } else {
      if (bodyTooLarge_ && !connectionSet) appendField(out, "Connection", "close");
      close_ = true;
    }
  }

  chunked_ = !whole && facts_.http11 && sendBody_;
  if (chunked_) appendField(out, "Transfer-Encoding", "chunked");
  out.append("\r\n");
}

}  // namespace pricelist::http
