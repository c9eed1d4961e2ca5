#pragma once
// The connections of one loop and what they share: the request states their
// sessions borrow, and the list of idle ones, which are the first to go when
// descriptors run out.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "protocol/session.hpp"
#include "runtime/connection.hpp"
#include "runtime/input_budget.hpp"
#include "runtime/intrusive_list.hpp"
#include "runtime/loop.hpp"

namespace pricelist::http {

class router;

class connectionHub {
 public:
  // `budget` is the process's budget for held input, shared by the loops;
  // this hub's loop is loop `loopIndex` of it.
  connectionHub(eventLoop& loop, const router& routes, inputBudget& budget, unsigned loopIndex);
  ~connectionHub();  // closes every connection still open
  connectionHub(const connectionHub&) = delete;
  connectionHub& operator=(const connectionHub&) = delete;

  // Serves the accepted, non-blocking socket `fd` until the peer leaves or a
  // rule closes it. Socket errors end the connection quietly; a handler that
  // throws is logged and ends only its own connection.
  void adopt(int fd);

  // Closes up to `most` of the connections that have been idle longest
  // (between requests, with no byte of a next request arrived, and either
  // served once or silent for a second since they were accepted), to make
  // room when descriptors run out. Returns how many were closed.
  std::size_t closeIdle(std::size_t most);

  std::size_t connections() const { return count_; }

  eventLoop& loop() { return loop_; }
  requestStates& states() { return states_; }
  inputBudget& budget() { return budget_; }
  unsigned loopIndex() const { return loopIndex_; }
  // A coarse clock for connection ages, in milliseconds (it wraps).
  std::uint32_t millis() const;

  // Lets the connections whose room the budget granted read again; on the
  // loop's thread, once woken.
  void resumeGranted();

  // A connection's place in the lists: idle ones are kept least recently
  // used first; a closed one leaves both.
  void markIdle(connection& c);
  void markBusy(connection& c);
  void forget(connection& c);

 private:
  eventLoop& loop_;
  requestStates states_;
  inputBudget& budget_;
  unsigned loopIndex_;
  std::vector<inputBudget::account*> granted_;
  intrusiveList<connection, &connection::allLinks> all_;
  intrusiveList<connection, &connection::idleLinks> idle_;
  std::size_t count_ = 0;
};

}  // namespace pricelist::http
