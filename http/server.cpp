/*
 * Accepts connections on one event loop and deals them out in turn over several, each driven by
 * one thread. listen() has to succeed before run(), which blocks: its calling thread drives the
 * first loop, where accepting happens, and the others get threads of their own. Passing accept
 * errors are retried after a growing delay. A lasting one is kept as text, stops all loops and is
 * returned by run().
 */
#include "http/server.hpp"

#include <algorithm>
#include <cstring>
#include <thread>

#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "http/connection.hpp"
#include "http/log.hpp"
#include "http/net.hpp"

namespace pricelist::http {

namespace {

using asio::ip::tcp;

std::string osText(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == asio::system_category()) {
    return std::strerror(ec.value());
  }
  return ec.message();
}

}  // namespace

bool isTransientAcceptError(int errorNumber) {
  switch (errorNumber) {
    // These three concern a single connection that failed before it was taken, not the listening
    // socket.
    case ECONNABORTED:
    case ECONNRESET:
    case EPROTO:
    // Running out of descriptors or kernel memory passes once connections
    // close; ending the service then would let any client kill it.
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

std::chrono::milliseconds acceptRetryDelay(int failures) {
  std::chrono::milliseconds delay(5);
  // The first failure waits 5 ms, the second 10, the eighth 640, and from the ninth on it is 1 s.
  // Stopping at the limit also keeps a long run of failures from overflowing.
  for (int i = 1; i < failures && delay < std::chrono::seconds(1); ++i) delay *= 2;
  return std::min<std::chrono::milliseconds>(delay, std::chrono::seconds(1));
}

std::string durationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  if (d.count() >= 1000) {
    // Milliseconds as three fraction digits, trailing zeros dropped: 1.05s.
    std::string fraction = std::to_string(1000 + d.count() % 1000).substr(1);
    // Adding 1000 kept the leading zeros: 1050 ms gave "050", now "05". Whole seconds have
    // returned above, so a nonzero digit is there to be found.
    fraction.erase(fraction.find_last_not_of('0') + 1);
    return std::to_string(d.count() / 1000) + "." + fraction + "s";
  }
  return std::to_string(d.count()) + "ms";
}

// `failures` counts the present one, so it starts at 1; it matters only for errors that are
// retried.
acceptFailure judgeAcceptFailure(int errorNumber, int failures, std::string_view address) {
  acceptFailure f;
  f.transient = isTransientAcceptError(errorNumber);
  std::string error = "accept tcp " + std::string(address) + ": accept: " + std::strerror(errorNumber);
  if (!f.transient) {
    f.text = std::move(error);
    return f;
  }
  f.delay = acceptRetryDelay(failures);
  f.text = "http: Accept error: " + error + "; retrying in " + durationText(f.delay);
  return f;
}

// The acceptor is built on the first context, so contexts_ has to be initialized before acceptor_.
server::server(const router& routes, unsigned threads)
    : routes_(routes),
      contexts_([&] {
        // hardware_concurrency() may return 0 when the number is unknown; one context is the least
        // that works.
        unsigned n = threads ? threads : std::max(1u, std::thread::hardware_concurrency());
        std::vector<std::unique_ptr<asio::io_context>> v;
        for (unsigned i = 0; i < n; ++i) v.push_back(std::make_unique<asio::io_context>(1));
        return v;
      }()),
      acceptor_(*contexts_[0]) {}

// Threads are joined in run(), not here, so run() must have returned before the object goes away.
server::~server() { stop(); }

std::optional<std::string> server::listen(const tcp::endpoint& endpoint) {
  address_ = endpointText(endpoint);
  std::error_code ec;
  acceptor_.open(endpoint.protocol(), ec);
  if (ec) return "listen tcp " + address_ + ": socket: " + osText(ec);
  acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor_.bind(endpoint, ec);
  if (ec) {
    acceptor_.close();
    return "listen tcp " + address_ + ": bind: " + osText(ec);
  }
  acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    acceptor_.close();
    return "listen tcp " + address_ + ": listen: " + osText(ec);
  }
  // With port 0 the system picks the port, so the real address is read back for later messages.
  address_ = endpointText(acceptor_.local_endpoint());
  return std::nullopt;
}

tcp::endpoint server::localEndpoint() const { return acceptor_.local_endpoint(); }

asio::io_context& server::nextContext() {
  asio::io_context& c = *contexts_[next_];
  next_ = (next_ + 1) % contexts_.size();
  return c;
}

asio::awaitable<void> server::acceptLoop() {
  int failures = 0;
  asio::steady_timer timer(acceptor_.get_executor());
  for (;;) {
    // The context is chosen before a client arrives, so a failed accept uses up a turn too.
    auto [ec, socket] = co_await acceptor_.async_accept(nextContext(), noThrow);
    if (stopping_) co_return;
    if (ec) {
      // Numbers from other categories are not errno values and cannot be judged as such; these
      // errors end the service.
      if (ec.category() != asio::system_category() && ec.category() != std::system_category()) {
        failure_ = "accept tcp " + address_ + ": accept: " + ec.message();
        for (auto& c : contexts_) c->stop();
        co_return;
      }
      acceptFailure f = judgeAcceptFailure(ec.value(), ++failures, address_);
      if (f.transient) {
        logLine(f.text);
        timer.expires_after(f.delay);
        co_await timer.async_wait(noThrow);
        continue;
      }
      failure_ = std::move(f.text);
      for (auto& c : contexts_) c->stop();
      co_return;
    }
    failures = 0;
    std::error_code ignored;
    // Answers leave in one write each; Nagle would only hold back chunk tails.
    socket.set_option(tcp::no_delay(true), ignored);
    serveConnection(std::move(socket), routes_);
  }
}

std::string server::run() {
  // Without a guard, a context that has no connection yet would run out of work and its thread
  // would end at once.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (auto& c : contexts_) guards.push_back(asio::make_work_guard(*c));
  asio::co_spawn(*contexts_[0], acceptLoop(), asio::detached);
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < contexts_.size(); ++i) {
    threads.emplace_back([c = contexts_[i].get()] { c->run(); });
  }
  contexts_[0]->run();
  // The first loop has ended; the others must be stopped as well, or the joins would wait forever.
  for (auto& c : contexts_) c->stop();
  for (auto& t : threads) t.join();
  return failure_;
}

// Does not wait: requests in flight are left where they are, and run() returns once its threads
// have left their loops.
void server::stop() {
  stopping_ = true;
  for (auto& c : contexts_) c->stop();
}

}  // namespace pricelist::http
