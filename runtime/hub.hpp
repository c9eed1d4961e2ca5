#pragma once
// The connections of one loop and what they share: the request states their
// sessions borrow, and the list of idle ones, which are the first to go when
// descriptors run out.

#include <cstddef>

#include "protocol/session.hpp"
#include "runtime/connection.hpp"
#include "runtime/intrusive_list.hpp"
#include "runtime/loop.hpp"

namespace pricelist::http {

class router;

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

  eventLoop& loop() { return loop_; }
  requestStates& states() { return states_; }

  // A connection's place in the lists: idle ones are kept least recently
  // used first; a closed one leaves both.
  void markIdle(connection& c);
  void markBusy(connection& c);
  void forget(connection& c);

 private:
  eventLoop& loop_;
  requestStates states_;
  intrusiveList<connection, &connection::allLinks> all_;
  intrusiveList<connection, &connection::idleLinks> idle_;
  std::size_t count_ = 0;
};

}  // namespace pricelist::http
