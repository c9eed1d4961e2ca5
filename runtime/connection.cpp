#include "runtime/connection.hpp"

#include <execinfo.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "runtime/address.hpp"
#include "protocol/errors.hpp"
#include "protocol/exchange.hpp"
#include "base/log.hpp"
#include "protocol/request.hpp"
#include "protocol/request_head.hpp"
#include "protocol/chunked.hpp"
#include "protocol/target.hpp"
#include "protocol/task.hpp"
#include "protocol/writer.hpp"

namespace pricelist::http {

namespace {

// A connection reads once per turn of its loop (at most 16 KiB), and a long
// answer writes at most writeBytesPerTurn before the loop's other
// sockets get their turn: a client sending a megabyte head, or reading a
// page of a million rows, cannot hold up a short answer. With 8 pages of
// 100,000 rows in flight, /create took p99 5.3 ms at 32 KiB a turn against
// 9.5 ms at 128 KiB, and one page still streamed at 470 MB/s.
constexpr std::size_t writeBytesPerTurn = 32768;
// Own input buffers beyond this come straight from the system, so what a
// burst of large heads took goes back the moment each connection is done.
constexpr std::size_t mappedBufferBytes = 65536;
constexpr std::size_t pageBytes = 4096;
// A head that is still incomplete holds at most the limit, the "\r" of its
// last line and one read past it.
constexpr std::size_t maxInputBytes = maxHeadBytes + 2 + eventLoop::readBufferBytes;
constexpr auto lingerAfterHalfClose = std::chrono::milliseconds(500);
constexpr std::size_t maxTraceBytes = 65536;
// Request states kept per loop for answers that wait on their socket.
constexpr std::size_t keptStates = 16;
// Output capacity a kept request state may keep.
constexpr std::size_t keptOutputBytes = 65536;
// Idle connections looked at, at most, when descriptors run out.
constexpr std::size_t idleScanLimit = 64;

constexpr std::string_view semicolonWarning =
    "http: URL query contains semicolon, which is no longer a supported separator; parts of the "
    "query may be stripped when parsed; see the README, \"Query strings\", on why \";\" no longer "
    "separates query parameters";

std::string currentTrace() {
  void* frames[64];
  int n = backtrace(frames, 64);
  std::string trace;
  if (char** names = backtrace_symbols(frames, n)) {
    for (int i = 0; i < n && trace.size() < maxTraceBytes; ++i) {
      trace.append(names[i]);
      trace.push_back('\n');
    }
    std::free(names);
  }
  if (trace.size() > maxTraceBytes) trace.resize(maxTraceBytes);
  return trace;
}

std::string faultText(const std::exception_ptr& fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Input blocks of a connection's own: malloc while small, mmap beyond
// mappedBufferBytes, so that they leave no memory behind in the allocator's
// arenas. A mapped block grows into a new mapping and a copy rather than by
// mremap: ThreadSanitizer does not follow mremap and would take a reused
// address for a race, and doubling keeps the copies below the head's size.
std::size_t blockBytes(std::size_t wanted) {
  if (wanted <= mappedBufferBytes) return (wanted + 63) / 64 * 64;
  return (wanted + pageBytes - 1) / pageBytes * pageBytes;
}

void freeBlock(char* block, std::size_t bytes);

char* growBlock(char* old, std::size_t used, std::size_t oldBytes, std::size_t newBytes) {
  if (newBytes <= mappedBufferBytes) return static_cast<char*>(std::realloc(old, newBytes));
  void* p = ::mmap(nullptr, newBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  if (used) std::memcpy(p, old, used);
  freeBlock(old, oldBytes);
  return static_cast<char*>(p);
}

void freeBlock(char* block, std::size_t bytes) {
  if (!block) return;
  if (bytes > mappedBufferBytes) {
    ::munmap(block, bytes);
  } else {
    std::free(block);
  }
}

}  // namespace

// What a request needs while it is answered. One per loop serves every
// answer that finishes in its turn; an answer that waits on its socket takes
// it along and the loop takes a spare.
struct inflight {
  enum class stage : unsigned char { handler, finish };

  connection* conn = nullptr;
  requestHead head;
  request req;
  char body[bodyBufferBytes];
  responseWriter writer{body};
  std::size_t sent = 0;  // bytes of the writer's output already written
  task running;
  stage step = stage::handler;
  bool warnSemicolon = false;

  // The request body being dropped for the writer.
  bodyKind kind = bodyKind::none;
  std::uint64_t bodyLeft = 0;
  std::uint64_t allowance = 0;
  chunkedDecoder decoder;
  std::uint64_t payload = 0;
  std::size_t raw = 0;
  dropOutcome outcome = dropOutcome::done;

  std::string& out() { return writer.output(); }
  bool pendingOutput() const { return sent < writer.output().size(); }
  writerWait waiting() const { return writer.waiting(); }

  void reset() {
    running.destroy();
    // A writer stopped mid-answer would hold the destroyed task's frame.
    writer.reset(exchangeFacts{});
    out().clear();
    sent = 0;
    conn = nullptr;
  }
};

class connection final : public watcher {
 public:
  connection(connectionHub& hub, int fd) : hub_(hub), fd_(fd) {}
  // close() gives the buffers back; a connection is deleted only after it.
  ~connection() override = default;

  bool start();
  void onEvents(std::uint32_t events) override;
  void close();
  // True when the peer sends nothing and has not left: safe to close for room.
  bool quiet() const;

  connectionHub::links allLinks_;
  connectionHub::links idleLinks_;
  bool idle_ = false;

 private:
  enum class phase : unsigned char { reading, answering, draining, lingering, closed };
  enum class flow : unsigned char { next, waiting, closed };
  enum class input : unsigned char { none, loop, taken, own };

  inflight& st() { return busy_ ? *busy_ : hub_.shared(); }

  void readTurn();
  void bodyTurn();
  void outputTurn();
  void peerEnded();
  void serveBuffered();
  flow exchange();
  flow advance();
  bool settleWait();
  void resumeWith();
  bool skipBody();
  bool drain();
  void suspend();
  void resumeWriter();
  bool dropBody(const char* data, std::size_t n, std::size_t& used);
  void endTurn();
  bool outputWaits();
  void backToReading();
  bool writeOut(std::size_t& written);
  bool flushOutput();
  void refuse(headStatus status);
  void closeAfterOutput(bool linger);
  void finishClose();
  static void lingerEnded(void* self);
  void setInterest(std::uint32_t events);
  bool appendOwn(const char* data, std::size_t n);
  bool keepPartial();
  void releaseInput();

  connectionHub& hub_;
  int fd_;
  std::uint32_t interest_ = 0;
  phase phase_ = phase::reading;
  input inKind_ = input::none;
  bool closing_ = false;
  bool linger_ = false;
  bool gone_ = false;
  // Input: in_[begin_, end_) is unconsumed; findHeadEnd has looked at
  // scanned_ bytes from begin_.
  char* in_ = nullptr;
  std::uint32_t cap_ = 0;
  std::uint32_t begin_ = 0;
  std::uint32_t end_ = 0;
  std::size_t scanned_ = 0;
  // Bytes after a body skipped while its answer waited: the next request.
  char* next_ = nullptr;
  std::uint32_t nextLen_ = 0;
  std::uint32_t nextBytes_ = 0;
  std::size_t writeBudget_ = writeBytesPerTurn;
  std::unique_ptr<inflight> busy_;
};

// ---------------------------------------------------------------------------
// The hub

connectionHub::connectionHub(eventLoop& loop, const router& routes)
    : loop_(loop), routes_(routes), shared_(std::make_unique<inflight>()) {}

connectionHub::~connectionHub() {
  while (all_.first) all_.first->close();
}

void connectionHub::unlink(list& l, connection* c, links connection::*member) {
  links& k = c->*member;
  (k.prev ? (k.prev->*member).next : l.first) = k.next;
  (k.next ? (k.next->*member).prev : l.last) = k.prev;
  k = {};
}

void connectionHub::append(list& l, connection* c, links connection::*member) {
  links& k = c->*member;
  k.prev = l.last;
  k.next = nullptr;
  (l.last ? (l.last->*member).next : l.first) = c;
  l.last = c;
}

void connectionHub::adopt(int fd) {
  auto* c = new connection(*this, fd);
  append(all_, c, &connection::allLinks_);
  ++count_;
  if (!c->start()) c->close();
}

std::unique_ptr<inflight> connectionHub::takeShared() {
  std::unique_ptr<inflight> taken = std::move(shared_);
  if (!spare_.empty()) {
    shared_ = std::move(spare_.back());
    spare_.pop_back();
  } else {
    shared_ = std::make_unique<inflight>();
  }
  return taken;
}

void connectionHub::giveBack(std::unique_ptr<inflight> state) {
  state->reset();
  if (spare_.size() >= keptStates) return;
  if (state->out().capacity() > keptOutputBytes) std::string().swap(state->out());
  spare_.push_back(std::move(state));
}

void connectionHub::becameIdle(connection* c) {
  if (c->idle_) unlink(idle_, c, &connection::idleLinks_);
  append(idle_, c, &connection::idleLinks_);
  c->idle_ = true;
}

void connectionHub::busyAgain(connection* c) {
  if (!c->idle_) return;
  unlink(idle_, c, &connection::idleLinks_);
  c->idle_ = false;
}

void connectionHub::forget(connection* c) {
  busyAgain(c);
  unlink(all_, c, &connection::allLinks_);
  --count_;
}

std::size_t connectionHub::closeIdle(std::size_t most) {
  std::size_t closed = 0;
  std::size_t looked = 0;
  connection* c = idle_.first;
  while (c && closed < most && looked < idleScanLimit) {
    connection* next = c->idleLinks_.next;
    ++looked;
    // One that has bytes or an end waiting is about to be served (or to end
    // on its own): it is not idle any more.
    if (c->quiet()) {
      c->close();
      ++closed;
    }
    c = next;
  }
  return closed;
}

// ---------------------------------------------------------------------------
// The connection

bool connection::start() {
  if (!hub_.loop_.add(fd_, EPOLLIN, this)) return false;
  interest_ = EPOLLIN;
  hub_.becameIdle(this);
  return true;
}

bool connection::quiet() const {
  char c;
  ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

void connection::setInterest(std::uint32_t events) {
  if (events == interest_) return;
  hub_.loop_.modify(fd_, events, this);
  interest_ = events;
}

void connection::onEvents(std::uint32_t events) {
  writeBudget_ = writeBytesPerTurn;
  switch (phase_) {
    case phase::reading:
      readTurn();
      break;
    case phase::answering:
      if (st().waiting() == writerWait::body) {
        if (events & EPOLLOUT) outputTurn();
        if (phase_ == phase::answering && (events & (EPOLLIN | EPOLLHUP | EPOLLERR))) bodyTurn();
      } else {
        outputTurn();
      }
      break;
    case phase::draining:
      outputTurn();
      break;
    case phase::lingering:
    case phase::closed:
      break;
  }
}

void connection::readTurn() {
  hub_.busyAgain(this);
  char* buffer = hub_.loop_.readBuffer();
  ssize_t n = ::recv(fd_, buffer, eventLoop::readBufferBytes, 0);
  if (n > 0) {
    if (begin_ < end_) {
      if (!appendOwn(buffer, static_cast<std::size_t>(n))) return close();
    } else {
      releaseInput();
      in_ = buffer;
      inKind_ = input::loop;
      begin_ = 0;
      end_ = static_cast<std::uint32_t>(n);
    }
    return serveBuffered();
  }
  if (n == 0) return peerEnded();
  if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return close();
  if (begin_ == end_) hub_.becameIdle(this);
}

void connection::peerEnded() {
  // Part of a head arrived and no more will: the plain 400 block.
  if (begin_ < end_) return refuse(headStatus::malformed);
  close();
}

void connection::serveBuffered() {
  while (phase_ == phase::reading) {
    if (begin_ == end_) {
      releaseInput();
      break;
    }
    std::size_t headLen = findHeadEnd({in_ + begin_, end_ - begin_}, scanned_);
    if (headLen == 0) {
      if (headCannotFit(end_ - begin_)) return refuse(headStatus::tooLarge);
      if (!keepPartial()) return close();
      break;
    }
    scanned_ = 0;
    inflight& s = st();
    s.conn = this;
    headStatus status = parseRequestHead({in_ + begin_, headLen}, s.head);
    if (status != headStatus::complete) return refuse(status);
    begin_ += static_cast<std::uint32_t>(headLen);
    if (exchange() != flow::next) return;
  }
  endTurn();
}

connection::flow connection::exchange() {
  inflight& s = st();
  const requestHead& h = s.head;
  const exchangeFacts facts = factsOf(h);
  s.kind = facts.body;
  s.bodyLeft = h.contentLength.value_or(0);
  s.allowance = facts.dropAllowance;
  s.decoder = chunkedDecoder{};
  s.payload = 0;
  s.raw = 0;

  request& req = s.req;
  req.method = h.method;
  req.path.clear();
  req.rawQuery = {};
  if (!facts.asterisk) {
    auto target = parseTarget(h.target, h.method == "CONNECT");
    if (!target) {
      refuse(headStatus::malformed);
      return flow::closed;
    }
    req.path = std::move(target->path);
    req.rawQuery = target->rawQuery;
  }

  s.writer.reset(facts);
  s.step = inflight::stage::handler;
  // No handler runs for an unmet Expect, so there is nothing to warn about.
  s.warnSemicolon = !facts.expectFailed && req.rawQuery.find(';') != std::string_view::npos;
  try {
    s.running = hub_.routes_.serve(s.writer, req);
  } catch (...) {
    // A fault before the handler's first statement: the same as one inside.
    s.running = [](std::exception_ptr e) -> task {
      std::rethrow_exception(e);
      co_return;
    }(std::current_exception());
  }
  s.running.start();
  return advance();
}

// Carries the answer on from wherever its task stopped: to its end, to the
// next suspension, or to the connection's end.
connection::flow connection::advance() {
  inflight& s = st();
  for (;;) {
    if (!s.running.done()) {
      if (settleWait()) continue;
      suspend();
      return phase_ == phase::closed ? flow::closed : flow::waiting;
    }
    if (s.step == inflight::stage::finish) break;
    if (std::exception_ptr fault = s.running.fault()) {
      s.running.destroy();
      logLine("http: panic serving " + socketAddress::peerOf(fd_).text() + ": " + faultText(fault) + "\n" +
              currentTrace());
      // Answers to earlier pipelined requests still go out.
      closeAfterOutput(false);
      return flow::closed;
    }
    s.running.destroy();
    if (s.warnSemicolon) logLine(semicolonWarning);
    s.step = inflight::stage::finish;
    if (s.writer.finishInline()) break;
    s.running = s.writer.finish();
    s.running.start();
  }
  s.running.destroy();
  phase_ = phase::reading;
  if (s.writer.failed() || gone_) {
    close();
    return flow::closed;
  }
  if (s.writer.closeAfter()) {
    closeAfterOutput(s.writer.bodyTooLarge());
    return flow::closed;
  }
  if (next_) {
    // Everything before was head and body; the rest arrived while the body
    // was skipped.
    releaseInput();
    in_ = next_;
    cap_ = nextBytes_;
    end_ = nextLen_;
    begin_ = 0;
    inKind_ = input::own;
    next_ = nullptr;
    nextLen_ = nextBytes_ = 0;
  }
  return flow::next;
}

// Settles what the writer stopped for when that needs no waiting: the body
// is already here, or the socket took the output within this turn's budget.
// True when the writer was resumed.
bool connection::settleWait() {
  switch (st().waiting()) {
    case writerWait::body:
      if (!skipBody()) return false;
      break;
    case writerWait::output:
      if (!drain()) return false;
      break;
    case writerWait::nothing:
      return false;
  }
  resumeWith();
  return true;
}

// Resumes the writer with the outcome of what it waited for.
void connection::resumeWith() {
  inflight& s = st();
  if (s.waiting() == writerWait::body) {
    s.writer.resumeAfterDrop(s.outcome);
  } else {
    s.writer.resumeAfterDrain(gone_);
  }
}

void connection::suspend() {
  if (!busy_) busy_ = hub_.takeShared();
  // The request still points into the input: it must outlive this turn.
  if (inKind_ == input::loop) {
    in_ = hub_.loop_.takeReadBuffer();
    inKind_ = input::taken;
    cap_ = eventLoop::readBufferBytes;
  }
  phase_ = phase::answering;
  if (busy_->waiting() == writerWait::body) {
    // Answers already made must not wait behind a body still arriving.
    if (!flushOutput()) return;
    setInterest(EPOLLIN | (busy_->pendingOutput() ? EPOLLOUT : 0u));
  } else {
    setInterest(EPOLLOUT);
  }
}

// The wait the writer stopped for has ended on the socket: the body was
// dropped (or cut short), or the output went out (or the peer left).
void connection::resumeWriter() {
  resumeWith();
  if (advance() == flow::next) serveBuffered();
}

bool connection::skipBody() {
  inflight& s = st();
  s.outcome = dropOutcome::done;
  if (s.kind == bodyKind::none) return true;
  if (s.kind == bodyKind::length && s.bodyLeft >= s.allowance) {
    s.outcome = dropOutcome::tooLarge;
    return true;
  }
  std::size_t used = 0;
  bool settled = dropBody(in_ + begin_, end_ - begin_, used);
  begin_ += static_cast<std::uint32_t>(used);
  return settled;
}

bool connection::dropBody(const char* data, std::size_t n, std::size_t& used) {
  inflight& s = st();
  if (s.kind == bodyKind::length) {
    used = static_cast<std::size_t>(std::min<std::uint64_t>(n, s.bodyLeft));
    s.bodyLeft -= used;
    if (s.bodyLeft > 0) return false;
    s.kind = bodyKind::none;
    return true;
  }
  std::size_t consumed = 0;
  auto result = s.decoder.feed({data, n}, consumed, s.payload);
  used = consumed;
  s.raw += consumed;
  if (result == chunkedDecoder::result::done) {
    s.kind = bodyKind::none;
    // One read can bring the end of a body that is already too large.
    if (s.payload > s.allowance) s.outcome = dropOutcome::tooLarge;
    return true;
  }
  // A body we cannot delimit leaves no way to find the next request; chunk
  // sizes and extensions count too, so a client cannot keep us reading
  // forever with empty chunks.
  if (result == chunkedDecoder::result::malformed || s.payload > s.allowance || s.raw > 2 * s.allowance) {
    s.outcome = dropOutcome::tooLarge;
    return true;
  }
  return false;
}

void connection::bodyTurn() {
  char* buffer = hub_.loop_.readBuffer();
  ssize_t n = ::recv(fd_, buffer, eventLoop::readBufferBytes, 0);
  if (n > 0) {
    std::size_t used = 0;
    if (!dropBody(buffer, static_cast<std::size_t>(n), used)) return;
    if (used < static_cast<std::size_t>(n)) {
      std::size_t rest = static_cast<std::size_t>(n) - used;
      nextBytes_ = static_cast<std::uint32_t>(blockBytes(rest));
      next_ = static_cast<char*>(std::malloc(nextBytes_));
      if (!next_) return close();
      std::memcpy(next_, buffer + used, rest);
      nextLen_ = static_cast<std::uint32_t>(rest);
    }
    return resumeWriter();
  }
  if (n == 0) {
    busy_->outcome = dropOutcome::cutShort;
    return resumeWriter();
  }
  if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) close();
}

bool connection::drain() {
  if (writeBudget_ == 0) return false;
  std::size_t written = 0;
  if (!writeOut(written)) {
    gone_ = true;  // the writer sees it and stops; the answer's end closes
    return true;
  }
  writeBudget_ -= std::min(writeBudget_, written);
  return !st().pendingOutput() && writeBudget_ > 0;
}

void connection::outputTurn() {
  inflight& s = *busy_;
  std::size_t written = 0;
  if (!writeOut(written)) {
    if (phase_ == phase::answering && s.waiting() == writerWait::output) {
      gone_ = true;
      return resumeWriter();
    }
    return close();
  }
  writeBudget_ -= std::min(writeBudget_, written);
  if (s.pendingOutput()) return;
  if (phase_ == phase::answering) {
    if (s.waiting() == writerWait::output) return resumeWriter();
    setInterest(EPOLLIN);  // waiting for body bytes only
    return;
  }
  // draining
  if (closing_) return finishClose();
  backToReading();
}

void connection::endTurn() {
  if (!outputWaits()) backToReading();
}

// Sends what it can; when output is left, the connection keeps its request
// state and waits until the socket takes the rest. True then, or when the
// peer turned out to be gone and the connection closed.
bool connection::outputWaits() {
  if (!flushOutput()) return true;
  if (!st().pendingOutput()) return false;
  if (!busy_) busy_ = hub_.takeShared();
  phase_ = phase::draining;
  setInterest(EPOLLOUT);
  return true;
}

void connection::backToReading() {
  phase_ = phase::reading;
  if (busy_) hub_.giveBack(std::move(busy_));
  setInterest(EPOLLIN);
  if (begin_ == end_) hub_.becameIdle(this);
}

// One write of what is pending; false when the peer is gone.
bool connection::writeOut(std::size_t& written) {
  inflight& s = st();
  while (s.pendingOutput()) {
    ssize_t n = ::send(fd_, s.out().data() + s.sent, s.out().size() - s.sent, MSG_NOSIGNAL);
    if (n > 0) {
      s.sent += static_cast<std::size_t>(n);
      written += static_cast<std::size_t>(n);
      break;  // a short write means the socket is full; a whole one ends the loop anyway
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    return false;
  }
  if (!s.pendingOutput()) {
    s.out().clear();
    s.sent = 0;
  }
  return true;
}

bool connection::flushOutput() {
  std::size_t written = 0;
  if (writeOut(written)) return true;
  close();
  return false;
}

void connection::refuse(headStatus status) {
  st().out().append(fixedAnswer(status));
  // Closing with unread input would reset the connection and could destroy
  // the 431 block before the client reads it.
  closeAfterOutput(status == headStatus::tooLarge);
}

void connection::closeAfterOutput(bool linger) {
  closing_ = true;
  linger_ = linger;
  // Nothing more is read: the input, which a large head may have grown to a
  // megabyte, goes back now rather than after the grace period.
  releaseInput();
  freeBlock(next_, nextBytes_);
  next_ = nullptr;
  if (!outputWaits()) finishClose();
}

void connection::finishClose() {
  if (!linger_) return close();
  ::shutdown(fd_, SHUT_WR);
  if (busy_) hub_.giveBack(std::move(busy_));
  hub_.loop_.remove(fd_);
  hub_.busyAgain(this);
  phase_ = phase::lingering;
  hub_.loop_.after(lingerAfterHalfClose, &connection::lingerEnded, this);
}

void connection::lingerEnded(void* self) { static_cast<connection*>(self)->close(); }

void connection::close() {
  if (phase_ == phase::closed) return;
  phase_ = phase::closed;
  if (busy_) {
    hub_.giveBack(std::move(busy_));
  } else if (hub_.shared().conn == this) {
    hub_.shared().reset();
  }
  releaseInput();
  freeBlock(next_, nextBytes_);
  next_ = nullptr;
  hub_.forget(this);
  ::close(fd_);
  hub_.loop_.retire(this);
}

// Appends newly read bytes to a head still incomplete, growing the buffer by
// doubling (sized to what arrived, not to the limit).
bool connection::appendOwn(const char* data, std::size_t n) {
  if (!keepPartial()) return false;
  std::size_t used = end_;
  if (used + n > cap_) {
    std::size_t want = std::min(maxInputBytes, std::max(used + n, std::size_t{cap_} * 2));
    std::size_t bytes = blockBytes(want);
    char* grown = growBlock(in_, used, cap_, bytes);
    if (!grown) return false;
    in_ = grown;
    cap_ = static_cast<std::uint32_t>(bytes);
  }
  std::memcpy(in_ + end_, data, n);
  end_ += static_cast<std::uint32_t>(n);
  return true;
}

// The unconsumed bytes (an incomplete head) move into a buffer of the
// connection's own, of their size.
bool connection::keepPartial() {
  std::size_t used = end_ - begin_;
  if (inKind_ == input::own) {
    if (begin_ > 0) {
      std::memmove(in_, in_ + begin_, used);
      begin_ = 0;
      end_ = static_cast<std::uint32_t>(used);
    }
    return true;
  }
  std::size_t bytes = blockBytes(used);
  char* own = growBlock(nullptr, 0, 0, bytes);
  if (!own) return false;
  std::memcpy(own, in_ + begin_, used);
  releaseInput();
  in_ = own;
  cap_ = static_cast<std::uint32_t>(bytes);
  inKind_ = input::own;
  begin_ = 0;
  end_ = static_cast<std::uint32_t>(used);
  return true;
}

void connection::releaseInput() {
  if (inKind_ == input::own) freeBlock(in_, cap_);
  if (inKind_ == input::taken) hub_.loop_.freeReadBuffer(in_);
  in_ = nullptr;
  inKind_ = input::none;
  cap_ = begin_ = end_ = 0;
  scanned_ = 0;
}

}  // namespace pricelist::http
