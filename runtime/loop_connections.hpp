#pragma once
// The connections one loop serves, and what they share: the loop, what their
// sessions are given (routes, clock, log, request states), the process's
// input budget, and the list of idle ones, which are the first to go when
// descriptors run out. It makes each connection and frees it, after the turn
// in which the loop let go of it.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/session.hpp"
#include "runtime/answer_copies.hpp"
#include "runtime/connection.hpp"
#include "runtime/input_budget.hpp"
#include "runtime/intrusive_list.hpp"
#include "runtime/loop.hpp"
#include "runtime/owned.hpp"

namespace pricelist::http {
class router;
}

namespace pricelist::runtime {

// The server's loops as a connection sees them when it follows its client
// to another: set only where each loop is held to a core of its own.
class loopPeers {
 public:
  // The loop that serves the clients whose packets come in on `core`: the
  // loop held to that core, or for a core without one, the loop all clients
  // there share; -1 when none.
  virtual int loopServing(int core) const = 0;
  // The core the socket's packets last came in on, or -1.
  static int coreOfPackets(int fd);
  // loopServing() the core of the socket's packets.
  int loopOfPackets(int fd) const { return loopServing(coreOfPackets(fd)); }
  // Loop `loop` serves the socket `fd` from now on; `read` are bytes already
  // read from it, to be taken as arriving first.
  virtual void moveTo(unsigned loop, ownedFd fd, std::string_view read) = 0;

 protected:
  ~loopPeers() = default;
};

class loopConnections {
 public:
  // `budget` is the process's budget for held input, shared by the loops;
  // this one's loop is loop `loopIndex` of it.
  // A connection accepted and silent since is spared for `freshFor` when
  // room is made; a half-closed one lingers `lingerFor`.
  loopConnections(eventLoop& loop, const http::router& routes, inputBudget& budget, unsigned loopIndex,
                  std::chrono::milliseconds freshFor = std::chrono::seconds(1),
                  std::chrono::milliseconds lingerFor = http::lingerAfterHalfClose);
  // Frees every connection still there; the loop must have ended.
  ~loopConnections();
  loopConnections(const loopConnections&) = delete;
  loopConnections& operator=(const loopConnections&) = delete;

  // Serves the accepted, non-blocking socket `fd` until the peer leaves or a
  // rule closes it. Socket errors end the connection quietly; a handler that
  // throws is logged and ends only its own connection. When no connection
  // can be made for it (memory ran out), `fd` closes as the call throws.
  void adopt(ownedFd fd);
  // As adopt, for a socket another loop served, which had already read
  // `read` from it. It moves no further (connection::stayHere).
  void adoptMoved(ownedFd fd, std::string_view read);

  // Connections follow their clients to the loops of `peers` (see
  // connection::clientMoved).
  void followClients(loopPeers& peers) { peers_ = &peers; }
  bool followsClients() const { return peers_ != nullptr; }
  int loopOfPackets(int fd) const { return peers_->loopOfPackets(fd); }
  void moveTo(unsigned loop, ownedFd fd, std::string_view read) { peers_->moveTo(loop, std::move(fd), read); }

  // Closes up to `most` of the connections that have been idle longest
  // (between requests, with no byte of a next request arrived, and either
  // served once or silent for a second since they were accepted), looking
  // at idleScanLimit of them at most, to make room when descriptors run
  // out. Returns how many were closed.
  std::size_t closeIdle(std::size_t most);
  static constexpr std::size_t idleScanLimit = 64;

  // Open connections.
  std::size_t count() const { return count_.load(std::memory_order_relaxed); }
  // Memory of answer copies past the kept ones not yet given back: read by
  // other threads, for tests.
  std::size_t copyMemoryHeld() const { return copies_.memoryHeld(); }

  eventLoop& loop() { return loop_; }
  http::sessionContext& context() { return context_; }
  inputBudget& budget() { return budget_; }
  unsigned loopIndex() const { return loopIndex_; }
  // A coarse clock for connection ages, in milliseconds (it wraps).
  std::uint32_t millis() const;
  std::uint32_t freshMillis() const { return freshMillis_; }
  std::chrono::milliseconds lingerFor() const { return lingerFor_; }

  // Lets the connections whose room the budget granted read again; on the
  // loop's thread, once woken.
  void resumeGranted();

  // The loop's room for short answers; what it kept after a burst goes back
  // within a second or two of the burst's end (trim).
  answerCopies& copies() { return copies_; }

  // A connection's place in the lists: idle ones are kept least recently
  // used first; a closed one leaves both.
  void markIdle(connection& c);
  void markBusy(connection& c);
  void forget(connection& c);
  // The loop let go of `c`: it is freed when the turn ends.
  void release(connection& c);

 private:
  // Makes and starts a connection for `fd`.
  connection* admit(ownedFd fd);
  static void turnEnded(void* self);
  static void trim(void* self);

  eventLoop& loop_;
  http::sessionContext context_;
  inputBudget& budget_;
  unsigned loopIndex_;
  std::uint32_t freshMillis_;
  std::chrono::milliseconds lingerFor_;
  loopPeers* peers_ = nullptr;
  bool trimming_ = false;  // a timer will trim the request states and copies kept
  std::vector<inputBudget::account*> granted_;
  std::vector<connection*> released_;
  intrusiveList<connection, &connection::allLinks> all_;
  // Closed, and waiting for the loop to let go (an engine that closes
  // through the kernel hears of it a turn later).
  intrusiveList<connection, &connection::allLinks> closing_;
  intrusiveList<connection, &connection::idleLinks> idle_;
  std::atomic<std::size_t> count_{0};  // read by other threads for figures
  answerCopies copies_;
};

}  // namespace pricelist::runtime
