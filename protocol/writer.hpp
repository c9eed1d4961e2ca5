#pragma once
// The response writer between a handler and its connection: a status, header
// fields the router may set, and a 2048-byte body buffer whose first emptying
// decides the framing (a length when the whole body fits, else chunks for
// HTTP/1.1 or a close-delimited body for HTTP/1.0).

#include <coroutine>
#include <cstddef>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/date.hpp"
#include "protocol/exchange.hpp"
#include "protocol/status.hpp"
#include "protocol/task.hpp"

namespace pricelist::http {

inline constexpr std::size_t bodyBufferBytes = 2048;
// Framed pieces of a long body wait in the writer's output until this
// many bytes are ready, then leave in one write.
inline constexpr std::size_t coalescedSendBytes = 32768;

// What became of a request body left unread when the answer's header block
// was due.
enum class dropOutcome : unsigned char {
  done,      // nothing left, or all of it dropped: the connection may go on
  tooLarge,  // too much to drop: close after the answer and a grace period
  cutShort,  // the peer stopped sending before the body ended: close after the answer
};

// Why a writer stopped. The writer never touches a socket: where it has to
// wait, it suspends with one of these, and the connection, which drives the
// handler's task, does what it says and resumes the writer with the result.
enum class writerWait : unsigned char {
  nothing,
  // The header block is due and the request body is unread: drop the body,
  // then resumeAfterDrop with what became of it.
  body,
  // output() holds coalescedSendBytes or more: send, then resumeAfterDrain.
  output,
};

class responseWriter {
 public:
  // `body` is the answer's buffer of bodyBufferBytes bytes; `date` gives
  // the "Date" value of every header block the writer makes.
  explicit responseWriter(char* body, dateSource date = currentHttpDate) : body_(body), date_(date) {}

  // Starts a new answer; of the facts, http11, headMethod, close and keepAlive10
  // shape it, and body and noDrop tell whether a request body is left to
  // drop before the header block. The output is kept: answers to pipelined
  // requests gather there and leave together.
  void reset(const exchangeFacts& facts);
  const exchangeFacts& facts() const { return facts_; }

  // Framed bytes not yet sent. The connection sends from the front and
  // clears it; its own fixed answers go here too, in order with the rest.
  std::string& output() { return out_; }
  const std::string& output() const { return out_; }

  // What the writer's task waits for while it is suspended.
  writerWait waiting() const { return waiting_; }
  // Resume the suspended writer: the request body was dropped (or could not
  // be), or the output was sent as far as the socket took it.
  void resumeAfterDrop(dropOutcome dropped);
  void resumeAfterDrain(bool peerGone);

  // Sets the status. Only the first call counts, and only before the first
  // write, bufferSpace or finish, which settle the status at 200 when none
  // was set.
  void setStatus(int code);

  // Sets a header field (replacing one of the same name) before the header
  // block is produced. Such fields come first in the block, sorted by name.
  void setHeader(std::string_view name, std::string_view value);

  class writeAwaiter;

  // Appends body bytes; co_await the result. Bytes that fit the free buffer
  // space are copied when awaited, with no suspension and no frame, so pages
  // made of many small pieces cost little; others run the buffered writer's
  // full path, which may pass the buffer on and wait. `bytes` must stay
  // valid until the await ends. Errors are remembered (see failed) and later
  // writes do nothing; the handler never sees them.
  writeAwaiter write(std::string_view bytes);

  // In-place form of a write that fits: the free buffer space to write into,
  // then commitBuffered with the bytes written. Empty when bytes would not be
  // buffered now. Valid until the next call on the writer.
  std::span<char> bufferSpace() {
    settleStatus();
    if (!wantsBody()) return {};
    return {body_ + bodyLen_, bodyBufferBytes - bodyLen_};
  }
  void commitBuffered(std::size_t n) { bodyLen_ += n; }

  // Ends the answer after the handler returned: produces the header block if
  // none went out yet, or the last piece and the chunk terminator.
  task finish();

  // finish() when it needs no waiting (nothing of the request body is left
  // to drop and no header block went out yet): true when done.
  bool finishInline();

  // The peer went away while sending.
  bool failed() const { return failed_; }
  // The connection must close after this answer.
  bool closeAfter() const { return close_; }
  // The request body was too large to drop: close after a grace period.
  bool bodyTooLarge() const { return bodyTooLarge_; }

 private:
  struct pause;

  // From the first body byte or the answer's end on, the status is the one
  // set or 200.
  void settleStatus() {
    if (status_ == 0) status_ = 200;
  }
  // Whether body bytes are wanted now: not after a failure, nor once the
  // header block said there is no body, nor for a status without one.
  bool wantsBody() const { return !failed_ && !(headerSent_ && !sendBody_) && statusAllowsBody(status_); }

  // The rest of write, for bytes that do not fit the free buffer space or
  // are not wanted.
  task writeThrough(std::string_view bytes);
  task emitPiece(std::string_view piece);
  task startHeaderBlock(std::string_view firstPiece, bool whole);
  void completeHeaderBlock(dropOutcome dropped, std::string_view firstPiece, bool whole);
  void resume();

  char* body_;
  dateSource date_;
  std::string out_;
  writerWait waiting_ = writerWait::nothing;
  std::coroutine_handle<> waiter_;
  dropOutcome dropped_ = dropOutcome::done;
  bool bodyUnread_ = false;
  std::size_t bodyLen_ = 0;
  exchangeFacts facts_;
  int status_ = 0;
  std::vector<std::pair<std::string, std::string>> headers_;
  bool headerSent_ = false;
  bool chunked_ = false;
  bool sendBody_ = true;  // false for HEAD and bodiless statuses
  bool failed_ = false;
  bool close_ = false;
  bool bodyTooLarge_ = false;
};

// The awaiter write returns: fitting bytes are copied in await_ready, the
// rest is writeThrough's task, awaited as any task.
class [[nodiscard]] responseWriter::writeAwaiter {
 public:
  writeAwaiter(responseWriter& w, std::string_view bytes) : w_(w), bytes_(bytes) {}

  bool await_ready() {
    std::span<char> space = w_.bufferSpace();
    if (bytes_.size() > space.size()) return false;
    if (!bytes_.empty()) std::memcpy(space.data(), bytes_.data(), bytes_.size());
    w_.commitBuffered(bytes_.size());
    return true;
  }
  bool await_suspend(std::coroutine_handle<> caller) {
    slow_ = w_.writeThrough(bytes_);
    return slow_.await_suspend(caller);
  }
  void await_resume() const { slow_.await_resume(); }

 private:
  responseWriter& w_;
  std::string_view bytes_;
  task slow_;  // empty unless the bytes did not fit
};

inline responseWriter::writeAwaiter responseWriter::write(std::string_view bytes) { return {*this, bytes}; }

}  // namespace pricelist::http
