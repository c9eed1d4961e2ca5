#pragma once
// The connection shell: one accepted socket, driven by its loop. It reads
// into the loop's buffer, hands the bytes to its session (the protocol's
// connection core), sends what the session gives back and sets its interest
// in the socket from what the session says comes next. Between requests it
// holds a session of a few words, and bytes of its own only while a head is
// incomplete or requests wait behind an answer.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "protocol/session.hpp"
#include "runtime/input_buffer.hpp"
#include "runtime/intrusive_list.hpp"
#include "runtime/loop.hpp"

namespace pricelist::http {

class connectionHub;

class connection final : public watcher {
 public:
  // `fd` is an accepted, non-blocking socket, owned from here on.
  connection(connectionHub& hub, int fd);

  // Registers the socket with the loop; false when that failed.
  bool start();
  void onEvents(std::uint32_t events) override;
  // Closes the socket now and gives back what the connection holds; the
  // object itself goes at the end of the loop's turn.
  void close();
  // True when the connection may be closed to make room for new ones: it
  // finished an exchange, or was accepted at least a second ago and has
  // sent nothing since; and the peer sends nothing now and has not left.
  bool closableForRoom(std::uint32_t nowMillis) const;
  // The input budget granted the room this connection waited for.
  void roomGranted();

  // Membership in the hub's lists.
  listLinks<connection> allLinks;
  listLinks<connection> idleLinks;

 private:
  void readOnce();
  void readIntoHeld();
  void readFailed(ssize_t n);
  void finishTurn(std::size_t& sendBudget);
  void pump(std::size_t& sendBudget);
  void flush(std::size_t& sendBudget);
  void beginLinger();
  static void lingerEnded(void* self);
  void setInterest(std::uint32_t events);

  connectionHub& hub_;
  int fd_;
  std::uint32_t interest_ = 0;
  bool closed_ = false;
  bool lingering_ = false;
  bool waitingForRoom_ = false;
  std::uint32_t acceptedMillis_;  // on the hub's clock
  session session_;
  inputBuffer held_;
  timerHandle linger_;
};

}  // namespace pricelist::http
