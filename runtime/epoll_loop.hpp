#pragma once
// The readiness engine: epoll, level-triggered, one read per socket and turn
// into a buffer shared by the loop's sockets. What the owners are told about
// their own calls (output sent, a socket released) is queued and told after
// the call returns, as a completion engine would.

#include <cstdint>

#include "runtime/loop.hpp"

namespace pricelist::runtime {

class epollLoop final : public eventLoop {
 public:
  epollLoop();
  ~epollLoop() override;

  engineKind engine() const override { return engineKind::epoll; }

  void readStanding(streamLink& link) override;
  void readOneArrival(streamLink& link) override;
  void stopReading(streamLink& link) override;
  void shutdownWrite(streamLink& link) override;
  void close(streamLink& link) override;
  void detach(streamLink& link) override;

  void pauseAccepting() override;
  void resumeAccepting() override;

 private:
  void engineOpen(streamLink& link) override;
  void engineReadInto(streamLink& link) override;
  void engineSend(streamLink& link, bool last) override;
  bool engineListen() override;
  // What the engine keeps of each socket, in its link.
  struct linkState {
    streamLink* nextReady = nullptr;  // on the ready list
    std::uint32_t interest = 0;       // what epoll watches
    std::uint32_t turnBytes = 0;      // sent in turn `turn`
    std::uint32_t turn = 0;
    std::uint16_t flags = 0;
  };
  static linkState& state(streamLink& link) { return engineState<linkState>(link); }

  void wait(int timeout) override;
  void onEvents(streamLink& link, std::uint32_t events);
  void readNow(streamLink& link);
  void flush(streamLink& link);
  void watch(streamLink& link);
  void letGo(streamLink& link);
  void queue(streamLink& link, std::uint16_t notice);
  bool tellReady();

  void afterAccept() override { tellReady(); }

  int epoll_ = -1;
  char* readBuffer_ = nullptr;
  std::uint32_t turn_ = 1;
  streamLink* readyFirst_ = nullptr;
  streamLink* readyLast_ = nullptr;
};

}  // namespace pricelist::runtime
