#pragma once
// Serving accepted connections on one event loop. A connection is a small
// state machine: idle, it is a registered socket and a few pointers (no
// buffer, no coroutine); it holds bytes of its own only while a request is
// incomplete, and request state only while an answer waits on its socket.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "runtime/loop.hpp"
#include "protocol/router.hpp"

namespace pricelist::http {

class connection;
struct inflight;

// The connections of one loop and what they share: the state of the request
// being answered, the idle list, spare request states.
class connectionHub {
 public:
  connectionHub(eventLoop& loop, const router& routes);
  ~connectionHub();  // closes every connection still open
  connectionHub(const connectionHub&) = delete;
  connectionHub& operator=(const connectionHub&) = delete;

  // Serves the accepted, non-blocking socket `fd` until the peer leaves or a
  // rule closes it. Socket errors end the connection quietly; a handler that
  // throws is logged and ends only its own connection.
  void adopt(int fd);

  // Closes up to `most` of the connections that have been idle longest
  // (between requests, with no byte of a next request arrived), to make room
  // when descriptors run out. Returns how many were closed.
  std::size_t closeIdle(std::size_t most);

  std::size_t connections() const { return count_; }

 private:
  friend class connection;
  struct links {
    connection* prev = nullptr;
    connection* next = nullptr;
  };
  struct list {
    connection* first = nullptr;
    connection* last = nullptr;
  };
  static void unlink(list& l, connection* c, links connection::*member);
  static void append(list& l, connection* c, links connection::*member);

  // The request state for a connection's turn; a connection whose answer
  // has to wait takes it along, and another one takes its place.
  inflight& shared() { return *shared_; }
  std::unique_ptr<inflight> takeShared();
  void giveBack(std::unique_ptr<inflight> state);

  void becameIdle(connection* c);
  void busyAgain(connection* c);
  void forget(connection* c);

  eventLoop& loop_;
  const router& routes_;
  list all_;
  list idle_;  // least recently used first
  std::size_t count_ = 0;
  std::unique_ptr<inflight> shared_;
  std::vector<std::unique_ptr<inflight>> spare_;
};

}  // namespace pricelist::http
