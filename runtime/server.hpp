#pragma once
// The listener: one listening socket shared by one event loop per thread.
// The loop woken for it accepts and hands each connection to the loop that
// will serve it (see handOver); with a loop held to each core, a connection
// follows its client once to the loop that serves the client's core (see
// loopServing and connection::clientMoved).

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/router.hpp"
#include "protocol/session.hpp"
#include "runtime/address.hpp"
#include "runtime/input_budget.hpp"
#include "runtime/limits.hpp"
#include "runtime/loop.hpp"
#include "runtime/loop_connections.hpp"
#include "runtime/owned.hpp"

namespace pricelist::runtime {

// The cores this process may run on, in order; empty when unknown. With a
// loop for each, loop i is held to the i-th.
std::vector<int> allowedCores();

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

// How a server is made. The service takes the defaults; tests set small
// ones to make a rule show at once.
struct serverOptions {
  // Event loops (0: one per core this process may run on, as far as the
  // descriptor limit allows: see loopsFor).
  unsigned threads = 0;
  // automatic: io_uring where the kernel allows it, else epoll.
  engineKind engine = engineKind::automatic;
  // The budget for held input of the whole process.
  std::size_t inputBudget = inputBudgetBytes;
  // How long a connection accepted and silent since is spared when
  // descriptors run out: its request may be on the way.
  std::chrono::milliseconds freshFor{1000};
  // How long a half-closed connection stays before it closes, so that a
  // client still sending reads its answer before the reset.
  std::chrono::milliseconds lingerFor = http::lingerAfterHalfClose;
};

// The loops a server makes when it is not told how many: one per core of
// `cores`, but no more than take an eighth of `descriptorLimit` (the
// process's soft limit on open files) with `perLoop` descriptors each, so
// that clients keep the rest; at least one.
unsigned loopsFor(std::size_t cores, std::uint64_t descriptorLimit, unsigned perLoop);

class server : private loopPeers {
 public:
  // `threads` event loops (0: as serverOptions says), each with the I/O
  // engine `engine` (automatic: io_uring where the kernel allows it, else
  // epoll). Throws std::system_error when not even one loop can be made;
  // with fewer than asked for, it serves on those it has.
  explicit server(const http::router& routes, unsigned threads = 0,
                  engineKind engine = engineKind::automatic);
  server(const http::router& routes, const serverOptions& options);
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

  // Bytes of held input charged to the budget, and connections waiting in
  // its line: for tests and figures.
  std::size_t inputHeld() const { return budget_.held(); }
  std::size_t waitingForInput() const { return budget_.waiting(); }
  // Connections open on every loop.
  std::size_t openConnections() const;
  // The same, loop by loop: loop i is held to the i-th core this process
  // may run on, when there is one loop per core.
  std::vector<std::size_t> openConnectionsByLoop() const;
  // Memory the loops hold for short answers past what they always keep:
  // it goes back within a second or two of a burst's end.
  std::size_t answerCopiesHeld() const;

  // Event loops serving.
  std::size_t loops() const { return workers_.size(); }

  // Serves until accepting fails for good (or a loop cannot start), then
  // returns the error text; or until stop(), then returns "". The calling
  // thread runs the first loop meanwhile, held to its core and under the
  // batch policy like the others; its policy and cores are given back when
  // run() returns.
  std::string run();

  // Ends run() from any thread.
  void stop();

 private:
  class acceptor;
  struct worker;
  // Cores whose clients may be gathered on a loop (see loopServing).
  static constexpr std::size_t clientCores = 1024;

  void acceptFailed(const std::string& text);
  void handOver(ownedFd fd, worker& acceptedBy);
  static void post(worker& target, ownedFd fd, std::string_view read, bool moved);
  int loopOnCore(int core) const;
  int loopServing(int core) const override;
  void moveTo(unsigned loop, ownedFd fd, std::string_view read) override;
  static void woken(void* w);

  const http::router& routes_;
  // Held input of every loop; room it grants to a connection wakes that
  // connection's loop. Made before the loops and gone after them.
  inputBudget budget_;
  int listener_ = -1;
  std::string address_;  // "127.0.0.1:8000", for error texts
  std::vector<std::unique_ptr<worker>> workers_;
  std::atomic<int> failures_{0};
  // The core each loop is held to, by loop; empty when the loops are not
  // one per core.
  std::vector<int> coreOfWorker_;
  // The loop that serves the clients of each core without a loop, by core
  // (-1: none seen there yet), given out in turn as such cores are first
  // seen, and how many have been.
  mutable std::array<std::atomic<std::int16_t>, clientCores> loopOfClientCore_;
  mutable std::atomic<unsigned> clientCoresSeen_{0};
  std::mutex failureMutex_;
  std::string failure_;
  std::atomic<bool> stopping_{false};
  bool tearingDown_ = false;  // the loops are gone or going: the budget wakes none
};

}  // namespace pricelist::runtime
