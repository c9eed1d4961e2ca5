#pragma once
// The response writer between a handler and its connection: a status, header
// fields the router may set, and a 2048-byte body buffer whose first emptying
// decides the framing (a length when the whole body fits, else chunks for
// HTTP/1.1 or a close-delimited body for HTTP/1.0).

#include <cstddef>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <coroutine>

#include "http/exchange.hpp"
#include "http/status.hpp"
#include "http/task.hpp"

namespace pricelist::http {

inline constexpr std::size_t bodyBufferBytes = 2048;
// Framed pieces of a long body wait in the connection's output until this
// many bytes are ready, then leave in one write.
inline constexpr std::size_t coalescedSendBytes = 32768;

// What became of a request body left unread when the answer's header block
// was due.
enum class skipOutcome : unsigned char {
  done,      // nothing left, or all of it dropped: the connection may go on
  tooLarge,  // too much to drop: close after the answer and a grace period
  cutShort,  // the peer stopped sending before the body ended: close after the answer
};

// What the connection does for the writer. The writer never waits on a
// socket itself: where it must, it suspends, and the connection, which
// drives the handler, does the waiting and resumes it.
class answerSink {
 public:
  virtual ~answerSink() = default;
  // Whether skipping the unread body is anything but immediate.
  virtual bool unreadBody() const = 0;
  // Right before an answer's header block: drops what the handler left of
  // the request body from what is buffered. True when that settled it (see
  // skipped); false when more must arrive first, and then the writer
  // suspends in awaitBody until the connection has the outcome.
  virtual bool skipBody() = 0;
  virtual void awaitBody(std::coroutine_handle<> writer) = 0;
  virtual skipOutcome skipped() const = 0;
  // Bytes waiting to go out; finished answers stay here so that answers to
  // pipelined requests leave together.
  virtual std::string& pending() = 0;
  // Called when pending() has grown to coalescedSendBytes: sends what it can
  // now. True when the writer may go on; false when it suspends in
  // awaitDrain until the socket took the bytes or the peer is gone.
  virtual bool drain() = 0;
  virtual void awaitDrain(std::coroutine_handle<> writer) = 0;
  // The peer is gone: nothing more will be sent.
  virtual bool gone() const = 0;
};

class responseWriter {
 public:
  // `body` is the answer's buffer of bodyBufferBytes bytes.
  responseWriter(answerSink& sink, char* body) : sink_(sink), body_(body) {}

  // Starts a new answer; of the facts, http11, head, close and keepAlive10
  // shape it.
  void reset(const exchangeFacts& facts);

  // Sets the status; only the first call before the header block counts.
  void setStatus(int code);
  int status() const { return status_ == 0 ? 200 : status_; }

  // Sets a header field (replacing one of the same name) before the header
  // block is produced. Such fields come first in the block, sorted by name.
  void setHeader(std::string_view name, std::string_view value);

  // Appends body bytes. Errors are remembered (see failed) and later writes
  // do nothing; the handler never sees them.
  task write(std::string_view bytes);

  // The same as write when `bytes` fit the free buffer space, without a
  // suspension: true when written, false (nothing written) when the caller
  // has to co_await write instead. For pages made of many small pieces.
  bool writeBuffered(std::string_view bytes) {
    std::span<char> space = bufferSpace();
    if (bytes.size() > space.size()) return false;
    if (!bytes.empty()) std::memcpy(space.data(), bytes.data(), bytes.size());
    commitBuffered(bytes.size());
    return true;
  }

  // In-place form of writeBuffered: the free buffer space to write into,
  // then commitBuffered with the bytes written. Empty when bytes would not be
  // buffered now. Valid until the next call on the writer.
  std::span<char> bufferSpace() {
    if (status_ == 0) status_ = 200;
    if (failed_ || (headerSent_ && !sendBody_) || !statusAllowsBody(status_)) return {};
    return {body_ + bodyLen_, bodyBufferBytes - bodyLen_};
  }
  void commitBuffered(std::size_t n) { bodyLen_ += n; }

  // Ends the answer after the handler returned: produces the header block if
  // none went out yet, or the last piece and the chunk terminator.
  task finish();

  // finish() when it needs no waiting (nothing of the request body is left
  // to skip and no header block went out yet): true when done.
  bool finishInline();

  // The peer went away while sending.
  bool failed() const { return failed_; }
  // The connection must close after this answer.
  bool closeAfter() const { return close_; }
  // The request body was too large to skip: close after a grace period.
  bool bodyTooLarge() const { return bodyTooLarge_; }

 private:
  task emitPiece(std::string_view piece);
  task startHeaderBlock(std::string_view firstPiece, bool whole);
  void completeHeaderBlock(skipOutcome skipped, std::string_view firstPiece, bool whole);

  answerSink& sink_;
  char* body_;
  std::size_t bodyLen_ = 0;
  exchangeFacts facts_;
  int status_ = 0;
  std::vector<std::pair<std::string, std::string>> headers_;
  bool headerSent_ = false;
  bool chunked_ = false;
  bool sendBody_ = true;   // false for HEAD and bodiless statuses
  bool failed_ = false;
  bool close_ = false;
  bool bodyTooLarge_ = false;
};

}  // namespace pricelist::http
