#pragma once
// The listener: one listening socket shared by one event loop per thread;
// each loop accepts what it is woken for and serves those connections itself.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "http/address.hpp"
#include "http/router.hpp"

namespace pricelist::http {

// Whether an accept failure is passing: the pending connection was reset or
// aborted by its peer, or descriptors or kernel memory ran out for a moment.
bool isTransientAcceptError(const std::error_code& ec);

// The wait before accepting again after `failures` consecutive failures
// (1 or more): 5 ms, doubled each time, at most 1 s.
std::chrono::milliseconds acceptRetryDelay(int failures);

// A delay as the log shows it: "5ms", "640ms", "1s".
std::string durationText(std::chrono::milliseconds d);

class server {
 public:
  // `threads` event loops (0: one per core).
  explicit server(const router& routes, unsigned threads = 0);
  ~server();
  server(const server&) = delete;
  server& operator=(const server&) = delete;

  // Opens, binds and listens. SO_REUSEADDR is set so that a restart is not
  // refused while old connections sit in TIME_WAIT (on Linux it never lets
  // two listeners share an address; SO_REUSEPORT, which would, is not set).
  // Returns the error text on failure, such as
  // "listen tcp 127.0.0.1:8000: bind: Address already in use".
  std::optional<std::string> listen(const socketAddress& address);

  socketAddress localAddress() const;

  // Serves until accepting fails for good, then returns the error text; or
  // until stop(), then returns "".
  std::string run();

  // Ends run() from any thread.
  void stop();

  // Test seam: the next accepts fail with these errors before a real one runs.
  void injectAcceptFailures(std::vector<std::error_code> errors);

 private:
  class acceptor;
  struct worker;
  friend class acceptor;

  void acceptFailed(const std::string& text);
  void handOver(int fd, worker& acceptedBy);
  static void takeHandedOver(void* w);
  std::string acceptErrorText(int code) const;

  const router& routes_;
  unsigned threads_;
  int listener_ = -1;
  std::string address_;  // "127.0.0.1:8000", for error texts
  std::vector<std::unique_ptr<worker>> workers_;
  std::atomic<int> failures_{0};
  std::atomic<unsigned> nextWorker_{0};
  std::mutex failureMutex_;
  std::string failure_;
  std::atomic<bool> stopping_{false};
  std::mutex injectedMutex_;
  std::vector<std::error_code> injected_;
};

}  // namespace pricelist::http
