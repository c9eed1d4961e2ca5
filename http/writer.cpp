#include "http/writer.hpp"

#include <cstring>

#include "http/date.hpp"
#include "http/framing.hpp"
#include "http/status.hpp"

namespace pricelist::http {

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

task responseWriter::write(std::string_view bytes) {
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

namespace {

// The writer's one wait for the request body: the connection reads and
// drops it, then resumes the writer with the outcome.
struct bodySkip {
  answerSink& sink;
  bool await_ready() { return sink.skipBody(); }
  void await_suspend(std::coroutine_handle<> writer) { sink.awaitBody(writer); }
  skipOutcome await_resume() const { return sink.skipped(); }
};

// The writer's wait for its socket, when the output holds all it may.
struct outputDrain {
  answerSink& sink;
  bool await_ready() { return sink.drain(); }
  void await_suspend(std::coroutine_handle<> writer) { sink.awaitDrain(writer); }
  void await_resume() const noexcept {}
};

}  // namespace

task responseWriter::startHeaderBlock(std::string_view firstPiece, bool whole) {
  skipOutcome skipped = co_await bodySkip{sink_};
  completeHeaderBlock(skipped, firstPiece, whole);
}

void responseWriter::completeHeaderBlock(skipOutcome skipped, std::string_view firstPiece, bool whole) {
  bodyTooLarge_ = skipped == skipOutcome::tooLarge;
  headerBlockInput in;
  in.status = status();
  in.http11 = facts_.http11;
  in.head = facts_.head;
  in.keepAlive10 = facts_.keepAlive10;
  // A body that can never be completed leaves no way to the next request.
  in.close = facts_.close || skipped == skipOutcome::cutShort;
  in.bodyTooLarge = bodyTooLarge_;
  in.whole = whole;
  in.firstPiece = firstPiece;
  in.fields = headers_;
  in.date = currentHttpDate();
  headerBlockOutcome o = appendHeaderBlock(sink_.pending(), in);
  close_ = o.close;
  chunked_ = o.chunked;
  sendBody_ = o.sendBody;
  headerSent_ = true;
}

bool responseWriter::finishInline() {
  if (failed_ || headerSent_ || sink_.unreadBody()) return false;
  if (status_ == 0) status_ = 200;
  std::string_view body(body_, bodyLen_);
  completeHeaderBlock(skipOutcome::done, body, true);
  if (sendBody_ && statusAllowsBody(status_)) sink_.pending().append(body);
  return true;
}

task responseWriter::emitPiece(std::string_view piece) {
  if (!headerSent_) co_await startHeaderBlock(piece, false);
  if (!sendBody_) co_return;  // HEAD: the header block waits in pending()
  std::string& out = sink_.pending();
  std::string_view tail;
  if (chunked_) {
    appendChunkSize(out, piece.size());
    tail = chunkEnd;
  }
  // Pieces gather up to a bound before they leave: one system call per 2048
  // bytes would cost more than the page. The bound keeps a slow reader's
  // memory small, and the handler waits whenever the socket does.
  out.append(piece);
  out.append(tail);
  if (out.size() < coalescedSendBytes) co_return;
  co_await outputDrain{sink_};
  if (sink_.gone()) failed_ = true;
}

task responseWriter::finish() {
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
    appendChunk(out, rest);
    appendLastChunk(out);
  } else {
    out.append(rest);
  }
  bodyLen_ = 0;
}

}  // namespace pricelist::http
