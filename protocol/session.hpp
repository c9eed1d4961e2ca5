#pragma once
// The connection core: one connection's side of HTTP/1.x, fed the bytes that
// arrived and handing back the bytes to send. It never touches a socket: its
// owner reads and writes for it and does what it says comes next (read more,
// wait until the socket takes the output, close, or half-close and linger),
// so every rule of a connection can be tried in memory.
//
// Nor does it reach for anything of the process: the routes, the clock of
// the "Date" field and the log come from the sessionContext it is given, so
// a test can fix the date and see each log line.
//
// A session is small while it waits for a request: the state of a request
// being answered (parsed head, writer, body buffer, handler) is borrowed from
// its context's requestStatePool only while an exchange is in progress or
// its answer is still being sent.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "protocol/date.hpp"

namespace pricelist::http {

class router;
struct requestState;
enum class headStatus;

// After an answer that ends with a half-close, the connection stays open this
// long before it closes, so that a client still sending its request body does
// not have its connection reset before it read the answer.
inline constexpr auto lingerAfterHalfClose = std::chrono::milliseconds(500);

// Where a session's log lines go: one whole line a call.
using logSink = void (*)(std::string_view line);

// The request states of one loop's sessions. A session borrows a state while
// it answers and gives it back after; the states given back are kept for the
// next exchange, so a request that does not suspend costs no allocation, and
// one state serves every connection whose answer goes out in the turn it was
// asked for.
class requestStatePool {
 public:
  // The writers of the states it makes take their "Date" values from `date`.
  explicit requestStatePool(dateSource date);
  ~requestStatePool();
  requestStatePool(const requestStatePool&) = delete;
  requestStatePool& operator=(const requestStatePool&) = delete;

  // A state borrowed for as long as the lease lives; it goes back, reset,
  // when the lease ends. A suspended handler in it is destroyed then.
  class lease {
   public:
    lease() = default;
    // Made by borrow().
    explicit lease(requestState* state) : state_(state) {}
    lease(lease&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
    lease& operator=(lease&& other) noexcept;
    lease(const lease&) = delete;
    lease& operator=(const lease&) = delete;
    ~lease() { release(); }

    requestState* operator->() const { return state_; }
    requestState& operator*() const { return *state_; }
    explicit operator bool() const { return state_ != nullptr; }
    void release();

   private:
    requestState* state_ = nullptr;
  };

  lease borrow();
  // States kept for reuse (for tests).
  std::size_t kept() const { return kept_.size(); }

  // Keeps no more states than were out at once since the last trim (and at
  // least a few): a pool that grew for a burst gives the memory back once
  // the burst is over. True while it keeps more than the few, so that its
  // owner calls again later.
  bool trim();
  static constexpr std::size_t keptAlways = 16;

 private:
  void giveBack(requestState* state);

  dateSource date_;
  std::vector<std::unique_ptr<requestState>> kept_;
  std::size_t out_ = 0;   // borrowed now
  std::size_t peak_ = 0;  // most borrowed at once since the last trim
};

// What the sessions of one loop are given: the routes their requests go to,
// the clock their answers' "Date" field reads, the log their warnings go to,
// and the pool they borrow request states from. A session holds one
// reference to it, so the context has to outlive its sessions.
struct sessionContext {
  explicit sessionContext(const router& routes, dateSource date = currentHttpDate, logSink log = logLine)
      : routes(routes), date(date), log(log), pool(date) {}
  sessionContext(const sessionContext&) = delete;
  sessionContext& operator=(const sessionContext&) = delete;

  const router& routes;
  const dateSource date;
  const logSink log;
  requestStatePool pool;  // its states' writers read `date`
};

class session {
 public:
  // A session ends in one of three ways, and afterOutput() tells the owner
  // what to do then:
  // - finishAfterOutput(e), for an answer that closes the connection, the
  //   peer's end of input, a head that cannot be read or a handler's fault:
  //   no more input is taken, the output still goes out, and once it is
  //   empty the owner does e;
  // - dropOutput(), when the peer is gone (sendFailed(), or a writer that
  //   saw it go): nothing more is sent, and the owner closes;
  // - stop(), by the owner: the session ends where it stands, a suspended
  //   handler destroyed with its state.
  //
  // What the owner does once output() is empty.
  enum class ending : unsigned char {
    none,    // nothing: the connection goes on
    close,   // close it
    linger,  // half-close it, and close it lingerAfterHalfClose later
  };

  explicit session(sessionContext& context) : context_(context) {}
  ~session() { stop(); }
  session(const session&) = delete;
  session& operator=(const session&) = delete;

  // The one way bytes reach the session. `held` is what arrived and was not
  // taken yet, in order: the bytes the call before left, unchanged, with any
  // that arrived since behind them. While the session wants input it takes,
  // in order, every request they complete (reading, answering, and dropping
  // request bodies); it stops at the start of a head, when an answer waits
  // for the socket to take its output (wantsInput() false then) or when the
  // session ends. Returns how many bytes it took from the front; the owner
  // keeps the rest and feeds it again, once the session wants input, or
  // once more bytes arrived behind a head. Nothing is taken while the
  // session does not want input. The bytes need to stay valid only during
  // the call.
  std::size_t feed(std::string_view held);
  // The peer sends nothing more; told once output() is empty.
  void receivedEnd();

  // The bytes to send, in order. sent(n) once the socket took the first n;
  // when all are gone, a writer that waited for room goes on (and may add
  // more). sendFailed() when the socket refused them for good: the peer is
  // gone, the output is dropped and the session ends.
  //
  // Output handed to a socket stays where it is, unchanged, until sent()
  // covers it, sendFailed() or stop(): a completion engine's kernel reads it
  // only then. Nothing a feed() meanwhile takes adds to it, since no input
  // is taken while there is output (wantsInput()); appending could move the
  // block out from under the kernel.
  std::string_view output() const;
  void sent(std::size_t n);
  void sendFailed();

  // Whether the session reads more bytes now. False while there is output
  // the socket has not taken (a request body behind earlier answers is
  // dropped only once they went), and once the session ends.
  bool wantsInput() const;
  // What to do once output() is empty; none while the session goes on.
  ending afterOutput() const { return afterOutput_; }
  // True between requests: no exchange in progress, nothing to send, and no
  // part of a head taken (the owner may still hold untaken bytes).
  bool idle() const { return phase_ == phase::reading && !state_; }
  // True once an exchange ended with its answer made.
  bool answered() const { return answered_; }
  // True when the bytes not taken by the last feed() are the start of a
  // head (and not requests held back behind an answer).
  bool partialHead() const { return partial_; }

  // The fault that ended a handler, once: the owner logs it (panicLine) with
  // the peer's address, which only it knows. The session then ends after
  // sending the answers to earlier requests.
  std::exception_ptr takeFault() { return std::exchange(fault_, nullptr); }

  // Ends the session at once: a handler still suspended is destroyed, and
  // the borrowed state goes back.
  void stop();

 private:
  // finished: no more input is taken (the session finished, dropped its
  // output or was stopped).
  enum class phase : unsigned char { reading, answering, finished };
  struct input;

  std::size_t takeFrom(std::string_view bytes);
  void serve(input& in);
  void startExchange(input& in);
  void advance(input& in);
  bool settleWait(input& in);
  bool dropBody(input& in);
  void refuse(headStatus status);
  void finishAfterOutput(ending then);
  void dropOutput();
  void releaseIfDone();
  requestState& state();

  sessionContext& context_;
  requestStatePool::lease state_;
  // How far the head at the front of the untaken bytes has been scanned.
  std::uint32_t scanned_ = 0;
  phase phase_ = phase::reading;
  ending afterOutput_ = ending::none;
  bool partial_ = false;
  bool answered_ = false;
  std::exception_ptr fault_;
};

// The log line for a handler that ended with `fault` while serving `peer`
// (ip:port): "http: panic serving PEER: TEXT\nTRACE".
std::string panicLine(std::string_view peer, const std::exception_ptr& fault, std::string_view trace);

}  // namespace pricelist::http
