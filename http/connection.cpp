#include "http/connection.hpp"

#include <execinfo.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "http/errors.hpp"
#include "http/exchange.hpp"
#include "http/log.hpp"
#include "http/net.hpp"
#include "http/request.hpp"
#include "http/target.hpp"
#include "http/writer.hpp"

namespace pricelist::http {

namespace {

using asio::ip::tcp;

constexpr std::size_t readBufferBytes = 8192;
// Room kept after a head so that a body can be read (and dropped) without
// moving the head that the request still points into.
constexpr std::size_t bodyRoomBytes = 4096;
// Buffers grown beyond this by a large head are not kept for reuse.
constexpr std::size_t pooledBufferBytes = 65536;
constexpr std::size_t pooledSessionsPerThread = 1024;
constexpr auto lingerAfterHalfClose = std::chrono::milliseconds(500);
constexpr std::size_t maxTraceBytes = 65536;

constexpr std::string_view semicolonWarning =
    "http: URL query contains semicolon, which is no longer a supported separator; parts of the "
    "query may be stripped when parsed; see the README, \"Query strings\", on why \";\" no longer "
    "separates query parameters";

// What a connection needs only while a request is in flight. Idle
// connections hand it back to a per-thread pool, so thousands of them cost
// little memory.
struct session {
  std::vector<char> in = std::vector<char>(readBufferBytes);
  std::size_t begin = 0;  // first unconsumed byte
  std::size_t end = 0;    // end of received bytes
  std::size_t headLen = 0;
  std::string out;
  char body[bodyBufferBytes];
  requestHead head;

  bodyKind kind = bodyKind::none;
  std::uint64_t bodyLeft = 0;
  std::uint64_t skipAllowance = 0;
  bool noSkip = false;
  chunkedDecoder decoder;
};

struct sessionPool {
  std::vector<std::unique_ptr<session>> free;
};
thread_local sessionPool pool;

std::unique_ptr<session> takeSession() {
  if (pool.free.empty()) return std::make_unique<session>();
  auto s = std::move(pool.free.back());
  pool.free.pop_back();
  return s;
}

void giveBack(std::unique_ptr<session> s) {
  if (!s || pool.free.size() >= pooledSessionsPerThread) return;
  if (s->in.size() > pooledBufferBytes) {
    s->in.resize(readBufferBytes);
    s->in.shrink_to_fit();
  }
  if (s->out.capacity() > pooledBufferBytes) {
    s->out.clear();
    s->out.shrink_to_fit();
  }
  s->out.clear();
  s->begin = s->end = s->headLen = 0;
  pool.free.push_back(std::move(s));
}

std::string peerText(const connectionSocket& socket) {
  std::error_code ec;
  tcp::endpoint ep = socket.remote_endpoint(ec);
  return ec ? "unknown" : endpointText(ep);
}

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

enum class readResult { ok, eof, error };

// A connection is a coroutine only while it has a request in flight. Idle,
// it is this object and one pending read with a small callback, so holding
// thousands of idle clients costs little memory.
class connection final : public answerSink {
 public:
  connection(connectionSocket socket, const router& routes) : socket_(std::move(socket)), routes_(routes) {}

  ~connection() override { giveBack(std::move(s_)); }

  // Waits for the first bytes of the next request, then serves.
  static void awaitRequest(std::unique_ptr<connection> self);

  bool unreadBody() const override;
  asio::awaitable<skipOutcome> skipUnreadBody() override;
  asio::awaitable<bool> send(std::string_view piece, std::string_view tail) override;
  std::string& pending() override { return s_->out; }

 private:
  static asio::awaitable<void> serve(std::unique_ptr<connection> self, std::size_t firstBytes);
  asio::awaitable<bool> serveBuffered();
  asio::awaitable<bool> exchange();
  asio::awaitable<readResult> readMore();
  asio::awaitable<bool> flush();
  asio::awaitable<void> refuse(headStatus status);
  asio::awaitable<void> lingeringClose();

  connectionSocket socket_;
  const router& routes_;
  std::unique_ptr<session> s_;
  bool peerGone_ = false;
  // The read that waits for a request lands here rather than in a session:
  // most heads fit, and readiness costs no system call of its own.
  char first_[128];
};

void connection::awaitRequest(std::unique_ptr<connection> self) {
  connection& c = *self;
  c.socket_.async_read_some(asio::buffer(c.first_), [self = std::move(self)](std::error_code ec,
                                                                              std::size_t n) mutable {
    if (ec || n == 0) return;  // gone before the first byte of a request
    auto executor = self->socket_.get_executor();
    asio::co_spawn(executor, serve(std::move(self), n), asio::detached);
  });
}

asio::awaitable<void> connection::serve(std::unique_ptr<connection> self, std::size_t firstBytes) {
  connection& c = *self;
  c.s_ = takeSession();
  std::memcpy(c.s_->in.data(), c.first_, firstBytes);
  c.s_->begin = 0;
  c.s_->end = firstBytes;
  if (!co_await c.serveBuffered()) co_return;
  giveBack(std::move(c.s_));
  awaitRequest(std::move(self));
}

// Serves requests while their bytes keep arriving; true when the connection
// is idle and open, its answers sent.
asio::awaitable<bool> connection::serveBuffered() {
  for (;;) {
    if (s_->begin > 0) {
      std::memmove(s_->in.data(), s_->in.data() + s_->begin, s_->end - s_->begin);
      s_->end -= s_->begin;
      s_->begin = 0;
    }

    std::size_t scanned = 0;
    std::size_t headLen;
    while ((headLen = findHeadEnd({s_->in.data(), s_->end}, scanned)) == 0) {
      if (headCannotFit(s_->end)) {
        co_await refuse(headStatus::tooLarge);
        co_return false;
      }
      readResult r = co_await readMore();
      if (r == readResult::eof) co_await refuse(headStatus::malformed);
      if (r != readResult::ok) co_return false;
    }
    if (s_->in.size() - headLen < bodyRoomBytes) s_->in.resize(headLen + bodyRoomBytes);

    headStatus status = parseRequestHead({s_->in.data(), headLen}, s_->head);
    if (status != headStatus::complete) {
      co_await refuse(status);
      co_return false;
    }
    s_->headLen = headLen;
    s_->begin = headLen;
    if (!co_await exchange()) co_return false;
    if (s_->begin == s_->end) co_return co_await flush();
  }
}

asio::awaitable<bool> connection::exchange() {
  session& s = *s_;
  const requestHead& h = s.head;
  const exchangeFacts facts = factsOf(h);
  s.kind = facts.body;
  s.bodyLeft = h.contentLength.value_or(0);
  s.skipAllowance = facts.skipAllowance;
  s.noSkip = facts.noSkip;
  s.decoder = chunkedDecoder{};

  request req;
  req.method = h.method;
  req.head = &h;
  if (!facts.asterisk) {
    auto target = parseTarget(h.target, h.method == "CONNECT");
    if (!target) {
      co_await refuse(headStatus::malformed);
      co_return false;
    }
    req.path = std::move(target->path);
    req.rawQuery = target->rawQuery;
  }

  responseWriter w(*this, s.body);
  w.reset(facts);
  peerGone_ = false;
  std::exception_ptr fault;
  try {
    co_await routes_.serve(w, req);
  } catch (...) {
    fault = std::current_exception();
  }
  if (fault) {
    logLine("http: panic serving " + peerText(socket_) + ": " + faultText(fault) + "\n" + currentTrace());
    co_await flush();  // answers to earlier pipelined requests still go out
    co_return false;
  }
  // No handler ran for an unmet Expect, so there is nothing to warn about.
  if (!facts.expectFailed && req.rawQuery.find(';') != std::string_view::npos) logLine(semicolonWarning);

  if (!w.finishInline()) co_await w.finish();
  if (w.failed()) co_return false;
  if (w.closeAfter() || peerGone_) {
    if (!co_await flush()) co_return false;
    if (w.bodyTooLarge()) co_await lingeringClose();
    co_return false;
  }
  co_return true;
}

bool connection::unreadBody() const { return !s_->noSkip && s_->kind != bodyKind::none; }

asio::awaitable<skipOutcome> connection::skipUnreadBody() {
  session& s = *s_;
  if (s.noSkip || s.kind == bodyKind::none) co_return skipOutcome::done;
  if (s.kind == bodyKind::length) {
    if (s.bodyLeft >= s.skipAllowance) co_return skipOutcome::tooLarge;
    for (;;) {
      std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(s.end - s.begin, s.bodyLeft));
      s.begin += take;
      s.bodyLeft -= take;
      if (s.bodyLeft == 0) break;
      // Everything buffered was body: read on into the room after the head.
      s.begin = s.end = s.headLen;
      if (co_await readMore() != readResult::ok) {
        peerGone_ = true;
        co_return skipOutcome::cutShort;
      }
    }
    s.kind = bodyKind::none;
    co_return skipOutcome::done;
  }
  std::uint64_t payload = 0;
  std::size_t raw = 0;
  for (;;) {
    std::size_t consumed = 0;
    auto result = s.decoder.feed({s.in.data() + s.begin, s.end - s.begin}, consumed, payload);
    s.begin += consumed;
    raw += consumed;
    if (result == chunkedDecoder::result::done) {
      s.kind = bodyKind::none;
      // One read can bring the end of a body that is already too large.
      co_return payload > s.skipAllowance ? skipOutcome::tooLarge : skipOutcome::done;
    }
    // A body we cannot delimit leaves no way to find the next request.
    if (result == chunkedDecoder::result::malformed) co_return skipOutcome::tooLarge;
    // Chunk sizes and extensions count too, so a client cannot keep us
    // reading forever with empty chunks.
    if (payload > s.skipAllowance || raw > 2 * s.skipAllowance) co_return skipOutcome::tooLarge;
    s.begin = s.end = s.headLen;
    if (co_await readMore() != readResult::ok) {
      peerGone_ = true;
      co_return skipOutcome::cutShort;
    }
  }
}

asio::awaitable<readResult> connection::readMore() {
  // Answers already made must not wait behind a request still arriving.
  if (!s_->out.empty() && !co_await flush()) co_return readResult::error;
  session& s = *s_;
  if (s.end == s.in.size()) s.in.resize(std::min(s.in.size() * 2, maxHeadBytes + 2 * bodyRoomBytes));
  auto [ec, n] =
      co_await socket_.async_read_some(asio::buffer(s.in.data() + s.end, s.in.size() - s.end), noThrow);
  if (ec == asio::error::eof) co_return readResult::eof;
  if (ec) co_return readResult::error;
  s.end += n;
  co_return readResult::ok;
}

asio::awaitable<bool> connection::flush() {
  if (s_->out.empty()) co_return true;
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(s_->out), noThrow);
  s_->out.clear();
  co_return !ec;
}

asio::awaitable<bool> connection::send(std::string_view piece, std::string_view tail) {
  std::array<asio::const_buffer, 3> parts{asio::buffer(s_->out), asio::buffer(piece), asio::buffer(tail)};
  auto [ec, n] = co_await asio::async_write(socket_, parts, noThrow);
  s_->out.clear();
  if (ec) co_return false;
  // Only long bodies come this way. Let the other connections of this thread
  // run between their writes, so that one page of a million rows cannot hold
  // up a short answer for long.
  co_await asio::post(socket_.get_executor(), asio::use_awaitable);
  co_return true;
}

asio::awaitable<void> connection::refuse(headStatus status) {
  if (!co_await flush()) co_return;
  auto block = fixedAnswer(status);
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(block), noThrow);
  if (ec) co_return;
  // Closing with unread input would reset the connection and could destroy
  // the answer before the client reads it.
  if (status == headStatus::tooLarge) co_await lingeringClose();
}

asio::awaitable<void> connection::lingeringClose() {
  std::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  // Nothing is read or written any more: the session, whose buffer an
  // oversized head has grown to a megabyte, goes back now rather than after
  // the wait, or clients that send such heads one after another would keep
  // one megabyte each for the whole grace period.
  giveBack(std::move(s_));
  asio::steady_timer timer(socket_.get_executor(), lingerAfterHalfClose);
  co_await timer.async_wait(noThrow);
}

}  // namespace

void serveConnection(connectionSocket socket, const router& routes) {
  connection::awaitRequest(std::make_unique<connection>(std::move(socket), routes));
}

}  // namespace pricelist::http
