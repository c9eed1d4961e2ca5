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
#include "runtime/owned.hpp"

namespace pricelist::runtime {

class loopConnections;

class connection final : public streamOwner, public roomWaiter {
 public:
  // `home` owns the connection.
  explicit connection(loopConnections& home);
  ~connection();
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;

  // Hands `fd`, an accepted, non-blocking socket, to the loop, which owns it
  // from here (eventLoop::open), and starts reading. When the client is
  // followed to another loop, the loop gives it back (released), and it goes
  // on to that loop's queue.
  void start(ownedFd fd);
  // Closes the socket; home frees the connection once its loop has let go
  // of it (released) and the turn has ended.
  void close();
  // True when the connection may be closed to make room for new ones: it
  // finished an exchange, or was accepted at least a second ago and has
  // sent nothing since; and the peer sends nothing now and has not left.
  bool closableForRoom(std::uint32_t nowMillis) const;
  bool closed() const { return closed_; }

  // Exchanges between looks at the core the client's packets come from, when
  // the connection follows its client (loopConnections::followClients): a
  // look is a system call, and a client the scheduler moves stays put for
  // many exchanges. It moves once two looks in a row have found the client
  // on another loop's core.
  static constexpr std::uint8_t exchangesPerLook = 32;
  // A connection follows its client once, and stays where it lands. One
  // move mends a connection accepted while its client's thread ran on the
  // wrong core; chasing every move kept loop and client on one core where
  // the scheduler had cores to spare and kept moving the client away, so
  // neither ran while the other did (bench/README.md, "A new machine").
  void stayHere() { stays_ = true; }
  // Bytes the loop that served the socket before had read from it, taken as
  // the first to arrive; after start().
  void takeRead(std::string_view bytes) { received(bytes); }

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

  // What comes next once the session's state changed, and its steps: each
  // runs on every request, and is defined (and inlined) in connection.cpp,
  // the only place they are called.
  void decide();
  inline void logFault();
  inline void tellEndOnceFed();
  inline void sendOutput();
  inline std::string_view copyIfShort(std::string_view out);
  inline void endAfterOutput();
  inline void serveOn();
  void chooseReading();
  bool clientMoved();
  void moveAway();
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
  // Following the client to another loop (loopConnections::moveTo): the
  // loop it goes to, or -1 (-2: a move that failed, the socket to close);
  // bytes the loop still hands over meanwhile wait in held_ for the next
  // one.
  std::int16_t movingTo_ = -1;
  // The loop the client's packets came from at the last look, if another,
  // and exchanges since that look.
  std::int16_t seenOn_ = -1;
  std::uint8_t sinceLook_ = 0;
  bool closed_ : 1 = false;
  bool lingering_ : 1 = false;
  bool waitingForRoom_ : 1 = false;
  bool readingInto_ : 1 = false;  // a read into held_.space() is in flight
  bool peerEnded_ : 1 = false;    // the peer sends no more: nothing is read again
  bool endTold_ : 1 = false;      // the session was told, once what came before was fed
  bool stays_ : 1 = false;        // moved here once: follows its client no further
};

}  // namespace pricelist::runtime
