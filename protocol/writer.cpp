#include "protocol/writer.hpp"

#include <cstring>
#include <utility>

#include "protocol/framing.hpp"
#include "protocol/status.hpp"

namespace pricelist::http {

void responseWriter::reset(const exchangeFacts& facts) {
  facts_ = facts;
  bodyLen_ = 0;
  status_ = 0;
  headers_.clear();
  headerSent_ = false;
  chunked_ = false;
  sendBody_ = !facts.headMethod;
  failed_ = false;
  close_ = facts.close;
  bodyTooLarge_ = false;
  bodyUnread_ = facts.body != bodyKind::none && !facts.noDrop;
  waiting_ = writerWait::nothing;
  waiter_ = {};
  dropped_ = dropOutcome::done;
}

// The writer's only kind of suspension: it records why and who waits, and
// the connection takes it from there.
struct responseWriter::pause {
  responseWriter& w;
  writerWait why;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> waiter) noexcept {
    w.waiting_ = why;
    w.waiter_ = waiter;
  }
  void await_resume() const noexcept {}
};

void responseWriter::resume() {
  waiting_ = writerWait::nothing;
  std::exchange(waiter_, {}).resume();
}

void responseWriter::resumeAfterDrop(dropOutcome dropped) {
  dropped_ = dropped;
  bodyUnread_ = false;
  resume();
}

void responseWriter::resumeAfterDrain(bool peerGone) {
  if (peerGone) failed_ = true;
  resume();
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

task responseWriter::writeThrough(std::string_view bytes) {
  settleStatus();
  if (!wantsBody()) co_return;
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

task responseWriter::startHeaderBlock(std::string_view firstPiece, bool whole) {
  if (bodyUnread_) co_await pause{*this, writerWait::body};
  completeHeaderBlock(dropped_, firstPiece, whole);
}

void responseWriter::completeHeaderBlock(dropOutcome dropped, std::string_view firstPiece, bool whole) {
  bodyTooLarge_ = dropped == dropOutcome::tooLarge;
  headerBlockInput in;
  in.status = status_;
  in.http11 = facts_.http11;
  in.headMethod = facts_.headMethod;
  in.keepAlive10 = facts_.keepAlive10;
  // A body that can never be completed leaves no way to the next request.
  in.close = facts_.close || dropped == dropOutcome::cutShort;
  in.bodyTooLarge = bodyTooLarge_;
  in.whole = whole;
  in.firstPiece = firstPiece;
  in.fields = headers_;
  in.date = date_();
  headerBlockOutcome o = appendHeaderBlock(out_, in);
  close_ = o.close;
  chunked_ = o.chunked;
  sendBody_ = o.sendBody;
  headerSent_ = true;
}

bool responseWriter::finishInline() {
  if (failed_ || headerSent_ || bodyUnread_) return false;
  settleStatus();
  std::string_view body(body_, bodyLen_);
  completeHeaderBlock(dropOutcome::done, body, true);
  if (sendBody_) out_.append(body);
  return true;
}

task responseWriter::emitPiece(std::string_view piece) {
  if (!headerSent_) co_await startHeaderBlock(piece, false);
  if (!sendBody_) co_return;  // HEAD: the header block waits in the output
  std::string_view tail;
  if (chunked_) {
    appendChunkSize(out_, piece.size());
    tail = chunkEnd;
  }
  // Pieces gather up to a bound before they leave: one system call per 2048
  // bytes would cost more than the page. The bound keeps a slow reader's
  // memory small, and the handler waits whenever the socket does.
  out_.append(piece);
  out_.append(tail);
  if (out_.size() >= coalescedSendBytes) co_await pause{*this, writerWait::output};
}

task responseWriter::finish() {
  if (failed_) co_return;
  settleStatus();
  std::string_view rest(body_, bodyLen_);
  if (!headerSent_) {
    co_await startHeaderBlock(rest, true);
    if (sendBody_) out_.append(rest);
    co_return;
  }
  if (!sendBody_) co_return;
  if (chunked_) {
    appendChunk(out_, rest);
    appendLastChunk(out_);
  } else {
    out_.append(rest);
  }
  bodyLen_ = 0;
}

}  // namespace pricelist::http
