#pragma once
// The connection shell: one accepted socket. It hands the bytes its loop
// receives to its session (the protocol's connection core), submits what the
// session gives back to send, and says from what the session says comes
// next whether to read, how, and when to close. Between requests it holds a
// session of a few words and its link with the loop, and bytes of its own
// only while a head is incomplete or requests wait behind an answer.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "protocol/session.hpp"
#include "runtime/input_buffer.hpp"
#include "runtime/intrusive_list.hpp"
#include "runtime/loop.hpp"

namespace pricelist::runtime {

class loopConnections;

class connection final : public streamOwner, public roomWaiter {
 public:
  // `fd` is an accepted, non-blocking socket, owned from here on; `home`
  // owns the connection.
  connection(loopConnections& home, int fd);
  ~connection();
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;

  // Starts reading; false when the loop could not take the socket.
  bool start();
  // Closes the socket; home frees the connection once its loop has let go
  // of it (released) and the turn has ended.
  void close();
  // True when the connection may be closed to make room for new ones: it
  // finished an exchange, or was accepted at least a second ago and has
  // sent nothing since; and the peer sends nothing now and has not left.
  bool closableForRoom(std::uint32_t nowMillis) const;
  bool closed() const { return closed_; }

  // Membership in home's lists.
  listLinks<connection> allLinks;
  listLinks<connection> idleLinks;

 private:
  void received(std::string_view bytes) override;
  void peerEnded() override;
  void sent() override;
  void broken() override;
  void released() override;
  void roomGranted() override;

  void decide();
  void chooseReading();
  void beginLinger();
  static void lingerEnded(void* self);

  loopConnections& home_;
  streamLink link_;
  http::session session_;
  inputBuffer held_;
  timerHandle linger_;
  std::uint32_t acceptedMillis_;  // on home's clock
  std::uint32_t sending_ = 0;     // bytes of output the loop is sending
  std::uint16_t copy_ = 0;        // home's copy they go from, if not 0
  bool closed_ = false;
  bool lingering_ = false;
  bool waitingForRoom_ = false;
  bool readingInto_ = false;  // a read into held_.space() is in flight
  bool peerEnded_ = false;    // the peer sends no more: nothing is read again
  bool endTold_ = false;      // the session was told, once what came before was fed
};

}  // namespace pricelist::runtime
