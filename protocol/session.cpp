#include "protocol/session.hpp"

#include <algorithm>
#include <string>

#include "protocol/chunked.hpp"
#include "protocol/errors.hpp"
#include "protocol/exchange.hpp"
#include "protocol/request.hpp"
#include "protocol/request_head.hpp"
#include "protocol/router.hpp"
#include "protocol/target.hpp"
#include "protocol/task.hpp"
#include "protocol/writer.hpp"

namespace pricelist::http {

namespace {

// States kept per loop for reuse: one serves a loop whose answers all go out
// in their turn; more are needed only while answers wait on their sockets.
// States are kept for as many exchanges as were in progress at once, up to
// keptStatesMost: where answers go out through a completion engine, each
// waits a turn for its send, so a loop of many busy connections has many
// states out at a time, and keeping too few costs allocations per request
// (bench/README.md).
constexpr std::size_t keptStatesMost = 1024;
// Capacity a kept state may keep in its output and in its copy of the
// method and query; a huge answer or query does not pin its memory.
constexpr std::size_t keptOutputBytes = 65536;
constexpr std::size_t keptMethodAndQueryBytes = 65536;

constexpr std::string_view semicolonWarning =
    "http: URL query contains semicolon, which is no longer a supported separator; parts of the "
    "query may be stripped when parsed; see the README, \"Query strings\", on why \";\" no longer "
    "separates query parameters";

}  // namespace

// What a request needs while it is answered.
struct requestState {
  enum class stage : unsigned char { handler, finish };

  requestState(requestStatePool& home, dateSource date) : home(home), writer(body, date) {}

  requestStatePool& home;
  requestHead head;  // views into the bytes of the call that read it
  request req;
  // The method and the raw query, which the handler may read after the
  // bytes they came in are gone; req views them here.
  std::string methodAndQuery;
  char body[bodyBufferBytes];
  responseWriter writer;
  std::size_t sent = 0;  // bytes of the writer's output already taken by the socket
  task running;
  stage step = stage::handler;
  bool warnSemicolon = false;

  // The request body being dropped for the writer.
  bodyKind bodyLeftKind = bodyKind::none;
  std::uint64_t bodyLeft = 0;  // of a body with a length
  std::uint64_t dropAllowance = 0;
  chunkedDecoder decoder;
  std::uint64_t chunkData = 0;   // data bytes of a chunked body dropped so far
  std::size_t chunkFraming = 0;  // bytes of a chunked body dropped so far, framing included
  dropOutcome dropped = dropOutcome::done;

  std::string& out() { return writer.output(); }

  void reset() {
    // A writer stopped mid-answer would hold the destroyed task's frame; one
    // whose answer ended holds nothing, and the next exchange resets it.
    bool stoppedMidAnswer = writer.waiting() != writerWait::nothing;
    running.destroy();
    if (stoppedMidAnswer) writer.reset(exchangeFacts{});
    out().clear();
    sent = 0;
    head.fields.clear();
    if (methodAndQuery.capacity() > keptMethodAndQueryBytes) std::string().swap(methodAndQuery);
    if (out().capacity() > keptOutputBytes) std::string().swap(out());
  }
};

// ---------------------------------------------------------------------------
// Request states

requestStatePool::requestStatePool(dateSource date) : date_(date) {}
requestStatePool::~requestStatePool() = default;

requestStatePool::lease& requestStatePool::lease::operator=(lease&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::exchange(other.state_, nullptr);
  }
  return *this;
}

void requestStatePool::lease::release() {
  if (requestState* s = std::exchange(state_, nullptr)) s->home.giveBack(s);
}

requestStatePool::lease requestStatePool::borrow() {
  peak_ = std::max(peak_, ++out_);
  if (kept_.empty()) return lease(new requestState(*this, date_));
  requestState* s = kept_.back().release();
  kept_.pop_back();
  return lease(s);
}

void requestStatePool::giveBack(requestState* state) {
  --out_;
  std::unique_ptr<requestState> s(state);
  s->reset();
  if (kept_.size() < keptStatesMost) kept_.push_back(std::move(s));
}

bool requestStatePool::trim() {
  std::size_t keep = std::max(keptAlways, peak_);
  if (kept_.size() > keep) kept_.resize(keep);
  peak_ = out_;
  return kept_.size() > keptAlways;
}

// ---------------------------------------------------------------------------
// The session

// The bytes of one pass of feed() and how many of them are taken.
struct session::input {
  std::string_view bytes;
  std::size_t taken = 0;
  std::string_view rest() const { return bytes.substr(taken); }
};

requestState& session::state() {
  if (!state_) state_ = context_.pool.borrow();
  return *state_;
}

std::string_view session::output() const {
  if (!state_) return {};
  return std::string_view(state_->out()).substr(state_->sent);
}

bool session::wantsInput() const {
  switch (phase_) {
    case phase::reading: return output().empty();
    case phase::answering: return output().empty() && state_->writer.waiting() == writerWait::body;
    case phase::finished: return false;
  }
  return false;
}

std::size_t session::feed(std::string_view held) {
  std::size_t taken = 0;
  while (taken < held.size() && wantsInput()) {
    std::size_t took = takeFrom(held.substr(taken));
    taken += took;
    // The start of a head waits for more bytes, which only the owner has.
    if (took == 0 || partial_) break;
  }
  return taken;
}

// One pass of feed(): the body the writer waits to see dropped, then the
// requests the bytes complete, until one has to wait.
std::size_t session::takeFrom(std::string_view bytes) {
  input in{bytes};
  partial_ = false;
  if (phase_ == phase::answering) {
    if (state_->writer.waiting() != writerWait::body) return 0;
    if (!dropBody(in)) return in.taken;
    state_->writer.resumeAfterDrop(state_->dropped);
    advance(in);
  }
  serve(in);
  releaseIfDone();
  return in.taken;
}

void session::receivedEnd() {
  if (phase_ == phase::answering && state_->writer.waiting() == writerWait::body) {
    // A body that can never be completed leaves no way to a next request.
    state_->writer.resumeAfterDrop(dropOutcome::cutShort);
    input none;
    advance(none);
  } else if (phase_ == phase::reading) {
    // Part of a head arrived and no more will: the plain 400 block.
    if (partial_) {
      refuse(headStatus::malformed);
    } else {
      finishAfterOutput(ending::close);
    }
  }
  releaseIfDone();
}

void session::sent(std::size_t n) {
  requestState& s = *state_;
  s.sent += n;
  if (s.sent < s.out().size()) return;
  s.out().clear();
  s.sent = 0;
  if (phase_ == phase::answering && s.writer.waiting() == writerWait::output) {
    s.writer.resumeAfterDrain(false);
    input none;
    advance(none);
  }
  releaseIfDone();
}

void session::sendFailed() {
  if (phase_ == phase::answering && state_->writer.waiting() == writerWait::output) {
    // The writer sees the failure and stops; the answer's end ends the session.
    state_->writer.resumeAfterDrain(true);
    input none;
    advance(none);
  }
  dropOutput();
}

void session::stop() {
  state_.release();
  phase_ = phase::finished;
  if (afterOutput_ == ending::none) afterOutput_ = ending::close;
}

// Reads and answers the requests that `in` completes, until one has to wait.
void session::serve(input& in) {
  while (phase_ == phase::reading) {
    std::string_view rest = in.rest();
    if (rest.empty()) return;
    std::size_t scanned = scanned_;
    std::size_t headBytes = findHeadEnd(rest, scanned);
    scanned_ = static_cast<std::uint32_t>(scanned);
    if (headBytes == 0) {
      if (headCannotFit(rest.size())) {
        refuse(headStatus::tooLarge);
      } else {
        partial_ = true;
      }
      return;
    }
    requestState& s = state();
    headStatus status = parseRequestHead(rest.substr(0, headBytes), s.head);
    if (status != headStatus::complete) return refuse(status);
    in.taken += headBytes;
    startExchange(in);
  }
}

void session::startExchange(input& in) {
  requestState& s = *state_;
  const requestHead& h = s.head;
  const exchangeFacts facts = factsOf(h);
  s.bodyLeftKind = facts.body;
  s.bodyLeft = h.contentLength.value_or(0);
  s.dropAllowance = facts.dropAllowance;
  s.decoder = chunkedDecoder{};
  s.chunkData = 0;
  s.chunkFraming = 0;
  s.dropped = dropOutcome::done;

  request& req = s.req;
  std::string_view rawQuery;
  req.path.clear();
  if (!facts.asterisk) {
    auto target = parseTarget(h.target, h.method == "CONNECT");
    if (!target) return refuse(headStatus::malformed);
    req.path = std::move(target->path);
    rawQuery = target->rawQuery;
  }
  s.methodAndQuery.assign(h.method).append(rawQuery);
  req.method = std::string_view(s.methodAndQuery).substr(0, h.method.size());
  req.rawQuery = std::string_view(s.methodAndQuery).substr(h.method.size());

  s.writer.reset(facts);
  s.step = requestState::stage::handler;
  // No handler runs for an unmet Expect, so there is nothing to warn about.
  s.warnSemicolon = !facts.expectFailed && rawQuery.find(';') != std::string_view::npos;
  try {
    s.running = context_.routes.serve(s.writer, req);
  } catch (...) {
    // A fault before the handler's first statement: the same as one inside.
    s.running = [](std::exception_ptr e) -> task {
      std::rethrow_exception(e);
      co_return;
    }(std::current_exception());
  }
  phase_ = phase::answering;
  s.running.start();
  advance(in);
}

// Carries the answer on from wherever its task stopped: to its end, or to
// the next wait that the bytes at hand cannot settle.
void session::advance(input& in) {
  requestState& s = *state_;
  for (;;) {
    if (!s.running.done()) {
      if (settleWait(in)) continue;
      return;
    }
    if (s.step == requestState::stage::finish) break;
    if (std::exception_ptr fault = s.running.fault()) {
      s.running.destroy();
      fault_ = fault;
      // Answers to earlier pipelined requests still go out.
      return finishAfterOutput(ending::close);
    }
    s.running.destroy();
    if (s.warnSemicolon) context_.log(semicolonWarning);
    s.step = requestState::stage::finish;
    if (s.writer.finishInline()) break;
    s.running = s.writer.finish();
    s.running.start();
  }
  s.running.destroy();
  phase_ = phase::reading;
  answered_ = true;
  if (s.writer.failed()) return dropOutput();
  if (s.writer.closeAfter()) finishAfterOutput(s.writer.bodyTooLarge() ? ending::linger : ending::close);
}

// Settles what the writer stopped for when the bytes at hand suffice: the
// body it waits to see dropped is there. Output has to wait for the socket.
// True when the writer was resumed.
bool session::settleWait(input& in) {
  requestState& s = *state_;
  if (s.writer.waiting() != writerWait::body || !dropBody(in)) return false;
  s.writer.resumeAfterDrop(s.dropped);
  return true;
}

// Drops request body bytes from `in`. True once the body is settled: all of
// it dropped, or found too large to drop (then s.dropped says so).
bool session::dropBody(input& in) {
  requestState& s = *state_;
  switch (s.bodyLeftKind) {
    case bodyKind::none: return true;
    case bodyKind::length: {
      if (s.bodyLeft >= s.dropAllowance) {
        s.dropped = dropOutcome::tooLarge;
        return true;
      }
      std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(in.rest().size(), s.bodyLeft));
      in.taken += take;
      s.bodyLeft -= take;
      if (s.bodyLeft > 0) return false;
      s.bodyLeftKind = bodyKind::none;
      return true;
    }
    case bodyKind::chunked: break;
  }
  std::size_t consumed = 0;
  auto result = s.decoder.feed(in.rest(), consumed, s.chunkData);
  in.taken += consumed;
  s.chunkFraming += consumed;
  if (result == chunkedDecoder::result::done) {
    s.bodyLeftKind = bodyKind::none;
    // One read can bring the end of a body that is already too large.
    if (s.chunkData > s.dropAllowance) s.dropped = dropOutcome::tooLarge;
    return true;
  }
  // A body we cannot delimit leaves no way to find the next request; chunk
  // sizes and extensions count too, so a client cannot keep us reading
  // forever with empty chunks.
  if (result == chunkedDecoder::result::malformed || s.chunkData > s.dropAllowance ||
      s.chunkFraming > 2 * s.dropAllowance) {
    s.dropped = dropOutcome::tooLarge;
    return true;
  }
  return false;
}

void session::refuse(headStatus status) {
  state().out().append(fixedAnswer(status));
  // Closing with unread input would reset the connection and could destroy
  // the 431 block before the client reads it.
  finishAfterOutput(status == headStatus::tooLarge ? ending::linger : ending::close);
}

void session::finishAfterOutput(ending then) {
  phase_ = phase::finished;
  afterOutput_ = then;
  partial_ = false;
}

// The peer is gone: nothing more is sent.
void session::dropOutput() {
  finishAfterOutput(ending::close);
  state_.release();
}

// The state goes back once its exchange ended and its answer went out.
void session::releaseIfDone() {
  if (state_ && phase_ != phase::answering && output().empty()) state_.release();
}

std::string panicLine(std::string_view peer, const std::exception_ptr& fault, std::string_view trace) {
  std::string text;
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    text = e.what();
  } catch (...) {
    text = "unknown exception";
  }
  std::string line = "http: panic serving ";
  line.append(peer).append(": ").append(text).append("\n").append(trace);
  return line;
}

}  // namespace pricelist::http
