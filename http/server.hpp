#pragma once
// The listener: accepts connections and spreads them over one event loop per
// thread; each connection is served by its own coroutine.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "http/router.hpp"

namespace pricelist::http {

// Whether an accept failure (an errno value) is passing: the pending
// connection was reset or aborted by its peer, or descriptors or kernel
// memory ran out for a moment.
bool isTransientAcceptError(int errorNumber);

// The wait before accepting again after `failures` consecutive failures
// (1 or more): 5 ms, doubled each time, at most 1 s.
std::chrono::milliseconds acceptRetryDelay(int failures);

// A delay as the log shows it: "5ms", "640ms", "1s".
std::string durationText(std::chrono::milliseconds d);

// What to do about a failed accept.
struct acceptFailure {
  bool transient = false;
  std::chrono::milliseconds delay{0};  // the wait before accepting again; 0 when fatal
  // Transient: the log message ("http: Accept error: accept tcp ADDR: accept:
  // TEXT; retrying in 5ms"). Fatal: the error that ends serving ("accept tcp
  // ADDR: accept: TEXT").
  std::string text;
};

// `errorNumber` is the errno of the failure, `failures` the consecutive
// failures so far, this one included, and `address` the listener's
// ("127.0.0.1:8000").
acceptFailure judgeAcceptFailure(int errorNumber, int failures, std::string_view address);

class server {
 public:
  // `threads` event loops (0: one per core).
  explicit server(const router& routes, unsigned threads = 0);
  ~server();
  server(const server&) = delete;
  server& operator=(const server&) = delete;

  // Opens, binds and listens. SO_REUSEADDR is set so that a restart is not
  // refused while old connections sit in TIME_WAIT (on Linux it never lets
  // two listeners share an address). Returns the error text on failure, such
  // as "listen tcp 127.0.0.1:8000: bind: Address already in use".
  std::optional<std::string> listen(const asio::ip::tcp::endpoint& endpoint);

  asio::ip::tcp::endpoint localEndpoint() const;

  // Serves until accepting fails for good, then returns the error text; or
  // until stop(), then returns "".
  std::string run();

  // Ends run() from any thread.
  void stop();

 private:
  asio::awaitable<void> acceptLoop();
  asio::io_context& nextContext();

  const router& routes_;
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::size_t next_ = 0;
  asio::ip::tcp::acceptor acceptor_;
  std::string address_;  // "127.0.0.1:8000", for error texts
  std::string failure_;
  std::atomic<bool> stopping_{false};
};

}  // namespace pricelist::http
