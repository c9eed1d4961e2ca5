// The runtime's own rules with small settings that make them show at once:
// a budget for held input that holds one large head at a time, and
// lingering that is long or short. Each waits for a condition it can see
// (the budget's line, the client's TCP state), not for a guessed time.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "connection_wire.hpp"
#include "runtime/input_budget.hpp"
#include "runtime/limits.hpp"
#include "runtime/loop_connections.hpp"
#include "runtime/server.hpp"
#include "support/eventually.hpp"
#include "support/test_server.hpp"

namespace pricelist::runtime {
namespace {

using namespace http;
using namespace std::chrono_literals;
using testing::answerBody;
using testing::eventually;
using testing::rawClient;
using testing::testServer;
using namespace wire;

// The start of a head too large for one read, without its end.
std::string headStart(std::size_t bytes) {
  std::string head = "GET /price?item=socks HTTP/1.1\r\nHost: x\r\nX-Fill: ";
  head.append(bytes - head.size(), 'f');
  return head;
}
constexpr std::string_view headEnd = "\r\n\r\n";

// A budget whose shared part holds no large head: heads past one read take
// turns at the reserve, in the order they asked. A client that resets while
// it waits leaves the line without blocking those behind it, and every byte
// charged comes back.
TEST(ConnectionRules, LargeHeadsTakeTurnsAtATinyBudgetAndAResetLeavesTheLine) {
  testServer server(serverOptions{.threads = 1, .inputBudget = inputReserveBytes + 64 * 1024});
  runtime::server& s = server.runtime();
  constexpr std::size_t partBytes = 40 * 1024;
  rawClient a(server.port()), b(server.port()), c(server.port());
  a.send(headStart(partBytes));
  ASSERT_TRUE(eventually([&] { return s.inputHeld() >= inputReserveBytes; })) << "a holds the reserve";
  b.send(headStart(partBytes));
  ASSERT_TRUE(eventually([&] { return s.waitingForInput() == 1; })) << "b waits";
  c.send(headStart(partBytes));
  ASSERT_TRUE(eventually([&] { return s.waitingForInput() == 2; })) << "c waits behind b";

  linger reset{1, 0};
  ::setsockopt(b.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::shutdown(b.fd(), SHUT_RDWR);

  a.send(headEnd);
  EXPECT_EQ(answerBody(a.readAnswer()), "$5.00\n");
  c.send(headEnd);
  EXPECT_EQ(answerBody(c.readAnswer()), "$5.00\n");
  EXPECT_TRUE(eventually([&] { return s.waitingForInput() == 0; }));
  // Both served heads were read in full: what they held goes back once
  // their exchanges end; nothing of b stays.
  EXPECT_TRUE(eventually([&] { return s.inputHeld() == 0; })) << s.inputHeld() << " bytes still held";
  rawClient d(server.port());
  EXPECT_TRUE(stillServes(d));
}

// A head over the limit is answered, half-closed and closed after the
// linger: not before, and not much after.
TEST(ConnectionRules, ALingeringConnectionClosesOnceItsTimeIsUp) {
  constexpr auto lingerFor = 150ms;
  testServer server(serverOptions{.threads = 1, .lingerFor = lingerFor});
  rawClient c(server.port());
  c.send(headOfSize(maxHeadBytes + 2, false));
  std::thread sender([&] { c.trySend(std::string(65536, 'f')); });
  EXPECT_EQ(c.readAll(), fixedBlock("431 Request Header Fields Too Large"));
  auto answered = std::chrono::steady_clock::now();
  auto reset = resetAfter(c, answered, lingerFor + 2s);
  ASSERT_TRUE(reset.has_value()) << "still open 2 s after its linger";
  EXPECT_GE(*reset, lingerFor - 20ms);
  sender.join();
}

// Stopping the service while a connection lingers ends serving at once and
// closes the connection; nothing waits for the linger.
TEST(ConnectionRules, StoppingWhileAConnectionLingersClosesIt) {
  testServer server(serverOptions{.threads = 1, .lingerFor = std::chrono::hours(1)});
  rawClient c(server.port());
  c.send(headOfSize(maxHeadBytes + 2, false));
  std::thread sender([&] { c.trySend(std::string(65536, 'f')); });
  EXPECT_EQ(c.readAll(), fixedBlock("431 Request Header Fields Too Large"));
  server.stop();
  auto ended = server.awaitEnd(5s);
  ASSERT_TRUE(ended.has_value()) << "serving did not end while a connection lingered";
  EXPECT_EQ(*ended, "");
  EXPECT_TRUE(resetAfter(c, std::chrono::steady_clock::now(), 5s).has_value());
  sender.join();
}

// Whether the peer at the end of a socket pair reads answers holding each
// of `bodies` in order, the last ending what it read, within 5 s: answers
// that come close together may arrive in one read.
bool answersArrive(int fd, const std::vector<std::string_view>& bodies) {
  std::string got;
  const auto all = [&] {
    if (!got.ends_with(bodies.back())) return false;
    std::size_t at = 0;
    for (std::size_t i = 0; i + 1 < bodies.size(); ++i) {
      at = got.find(bodies[i], at);
      if (at == std::string::npos || at + bodies[i].size() > got.size() - bodies.back().size()) return false;
      at += bodies[i].size();
    }
    return true;
  };
  for (auto until = std::chrono::steady_clock::now() + 5s;
       !all() && std::chrono::steady_clock::now() < until;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return all();
}

// Whether the peer at the end of a socket pair reads an answer ending in
// `body` within 5 s.
bool answerArrives(int fd, std::string_view body) { return answersArrive(fd, {body}); }

// Whether the peer at the end of a socket pair sees it end within 5 s,
// with nothing read before.
bool endsUnanswered(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 5000) <= 0) return false;
  char byte;
  return ::read(fd, &byte, 1) == 0;
}

// Room is made from idle connections only. One whose next request has come
// is not idle, even when the loop has yet to hand the request to it: here
// the request and the wake-up that makes room arrive while the loop is held
// inside the wake-up before, so both come to it in one turn.
TEST(ConnectionRules, RoomIsNotMadeFromAConnectionWhoseRequestHasCome) {
  auto app = makeApplication();
  auto loop = eventLoop::make(testing::engineUnderTest());
  inputBudget budget(inputBudgetBytes, inputReserveBytes, [](unsigned) {});
  loopConnections conns(*loop, app->routes(), budget, 0, 0ms);
  int a[2], b[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, a), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, b), 0);

  struct wakeUps {
    loopConnections* conns = nullptr;
    int fds[2] = {-1, -1};
    std::mutex m;
    std::condition_variable changed;
    int calls = 0;
    bool held = false, letGo = false;
    std::size_t closed = 0;
    bool drained = false;
  } w;
  w.conns = &conns;
  w.fds[0] = a[0];
  w.fds[1] = b[0];
  loop->onWake(
      [](void* p) {
        auto& w = *static_cast<wakeUps*>(p);
        std::unique_lock lock(w.m);
        switch (w.calls++) {
          case 0:
            for (int fd : w.fds) w.conns->adopt(ownedFd(fd));
            break;
          case 1:
            w.held = true;
            w.changed.notify_all();
            w.changed.wait(lock, [&] { return w.letGo; });
            break;
          default:
            w.closed = w.conns->closeIdle(2);
            w.drained = true;
            break;
        }
        w.changed.notify_all();
      },
      &w);
  std::thread runner([&] { loop->run(); });
  const std::string ask = "GET /price?item=socks HTTP/1.1\r\nHost: x\r\n\r\n";
  const auto served = [&](int peer) {
    [[maybe_unused]] ssize_t n = ::write(peer, ask.data(), ask.size());
    return answerArrives(peer, "$5.00\n");
  };
  loop->wake();
  // Both served once, and idle since.
  EXPECT_TRUE(served(a[1]));
  EXPECT_TRUE(served(b[1]));
  loop->wake();
  {
    std::unique_lock lock(w.m);
    ASSERT_TRUE(w.changed.wait_for(lock, 5s, [&] { return w.held; }));
  }
  loop->wake();
  [[maybe_unused]] ssize_t n = ::write(a[1], ask.data(), ask.size());
  {
    std::unique_lock lock(w.m);
    w.letGo = true;
    w.changed.notify_all();
    EXPECT_TRUE(w.changed.wait_for(lock, 5s, [&] { return w.drained; }));
    EXPECT_EQ(w.closed, 1u) << "the connection whose request had come was closed for room";
  }
  EXPECT_TRUE(answerArrives(a[1], "$5.00\n")) << "its request was answered";
  EXPECT_TRUE(endsUnanswered(b[1])) << "the idle one was closed";
  loop->stop();
  runner.join();
  ::close(a[1]);
  ::close(b[1]);
}

// The server's part in a connection following its client: a client the
// test says is on the second loop's core, and the second loop adopting what
// moves to it.
class clientOnSecond final : public loopPeers {
 public:
  clientOnSecond(eventLoop& second, loopConnections& conns) : second_(second), conns_(conns) {
    second_.onWake(&clientOnSecond::adopt, this);
  }
  int loopServing(int) const override { return 1; }
  void moveTo(unsigned loop, ownedFd fd, std::string_view read) override {
    std::lock_guard lock(m_);
    moves_.push_back({loop, std::string(read)});
    inbox_.push_back({std::move(fd), std::string(read)});
    second_.wake();
  }
  std::vector<std::pair<unsigned, std::string>> moves() {
    std::lock_guard lock(m_);
    return moves_;
  }

 private:
  static void adopt(void* self) {
    auto& p = *static_cast<clientOnSecond*>(self);
    std::vector<std::pair<ownedFd, std::string>> arrived;
    {
      std::lock_guard lock(p.m_);
      arrived.swap(p.inbox_);
    }
    for (auto& [fd, read] : arrived) p.conns_.adoptMoved(std::move(fd), read);
  }
  eventLoop& second_;
  loopConnections& conns_;
  std::mutex m_;
  std::vector<std::pair<ownedFd, std::string>> inbox_;
  std::vector<std::pair<unsigned, std::string>> moves_;
};

// Two running loops whose connections follow their clients, and one
// connection on the first, over a socket pair: `client` is the client's end.
struct followingPair {
  explicit followingPair(const router& routes)
      : first(eventLoop::make(testing::engineUnderTest())),
        second(eventLoop::make(testing::engineUnderTest())),
        budget(inputBudgetBytes, inputReserveBytes, [](unsigned) {}),
        firstConns(*first, routes, budget, 0),
        secondConns(*second, routes, budget, 1),
        peers(*second, secondConns) {
    firstConns.followClients(peers);
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) {
      throw std::runtime_error("socketpair");
    }
    client = pair[1];
    adopt.conns = &firstConns;
    adopt.fd = ownedFd(pair[0]);
    // Stopping wakes the loop too, with nothing left to adopt.
    first->onWake(
        [](void* a) {
          auto& self = *static_cast<adopter*>(a);
          if (self.fd) self.conns->adopt(std::move(self.fd));
        },
        &adopt);
    firstRunner = std::thread([this] { first->run(); });
    secondRunner = std::thread([this] { second->run(); });
    first->wake();
  }
  ~followingPair() {
    first->stop();
    second->stop();
    firstRunner.join();
    secondRunner.join();
    ::close(client);
  }

  void write(std::string_view bytes) {
    [[maybe_unused]] ssize_t n = ::write(client, bytes.data(), bytes.size());
  }
  // One /price exchange; true when its answer came.
  bool served() {
    write("GET /price?item=socks HTTP/1.1\r\nHost: x\r\n\r\n");
    return answerArrives(client, "$5.00\n");
  }

  struct adopter {
    loopConnections* conns = nullptr;
    ownedFd fd;
  };
  std::unique_ptr<eventLoop> first, second;
  inputBudget budget;
  loopConnections firstConns, secondConns;
  clientOnSecond peers;
  adopter adopt{};
  int client = -1;
  std::thread firstRunner, secondRunner;
};

// A connection following its client to another loop serves on its first
// loop until the second look has found the client there, then moves between
// two exchanges. The next request is sent while the first loop is held in a
// handler, so that on io_uring it has been taken in by the time that loop
// lets go of the socket: it goes along and is answered by the second loop.
TEST(ConnectionRules, AConnectionFollowingItsClientTakesWhatWasReadAlong) {
  auto app = makeApplication();
  struct gate {
    std::mutex m;
    std::condition_variable changed;
    bool entered = false, open = false;
  };
  static gate hold;
  hold.entered = hold.open = false;
  app->routes().handle("/hold", [](responseWriter& w, const request&) -> task {
    {
      std::unique_lock lock(hold.m);
      hold.entered = true;
      hold.changed.notify_all();
      hold.changed.wait(lock, [] { return hold.open; });
    }
    co_await w.write("held\n");
  });
  followingPair loops(app->routes());

  const std::string ask = "GET /price?item=socks HTTP/1.1\r\nHost: x\r\n\r\n";
  for (int i = 1; i < 2 * connection::exchangesPerLook; ++i) ASSERT_TRUE(loops.served()) << i;
  EXPECT_EQ(loops.firstConns.count(), 1u);
  EXPECT_TRUE(loops.peers.moves().empty());

  loops.write("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
  {
    std::unique_lock lock(hold.m);
    ASSERT_TRUE(hold.changed.wait_for(lock, 5s, [] { return hold.entered; }));
    loops.write(ask);
    hold.open = true;
    hold.changed.notify_all();
  }
  EXPECT_TRUE(answersArrive(loops.client, {"held\n", "$5.00\n"}));
  EXPECT_TRUE(eventually([&] { return loops.secondConns.count() == 1 && loops.firstConns.count() == 0; }));
  auto moves = loops.peers.moves();
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(moves[0].first, 1u);
  // A ring takes the request in before the loop lets go; epoll leaves it in
  // the socket.
  EXPECT_EQ(moves[0].second, loops.first->engine() == engineKind::uring ? ask : "");
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(loops.served()) << i;
  EXPECT_EQ(loops.secondConns.count(), 1u);
}

// A move that comes due with answers still in flight (pipelined requests
// for a page larger than the socket takes at once) waits until they have
// gone: the socket changes loops between exchanges only, and every answer
// comes whole and in order, before the move and after it.
TEST(ConnectionRules, AMoveWaitsForTheAnswersInFlight) {
  auto app = makeApplication();
  for (int i = 0; i < 2000; ++i) app->db().set("item-" + std::to_string(10000 + i), dollars{2.5f});
  followingPair loops(app->routes());
  // The look after the next exchange finds the client on the second loop's
  // core a second time.
  for (int i = 1; i < 2 * connection::exchangesPerLook; ++i) ASSERT_TRUE(loops.served()) << i;

  const std::string list = "GET /list HTTP/1.1\r\nHost: x\r\n\r\n";
  std::string burst;
  for (int i = 0; i < 4; ++i) burst += list;
  burst += "GET /price?item=socks HTTP/1.1\r\nHost: x\r\n\r\n";
  loops.write(burst);
  // Nothing read yet: the first page alone is more than the socket pair
  // holds, so the answers are in flight while the move comes due.
  std::string got;
  char buf[65536];
  const auto until = std::chrono::steady_clock::now() + 10s;
  std::size_t pagesEnded = 0;
  while (std::chrono::steady_clock::now() < until && got.find("$5.00\n") == std::string::npos) {
    pollfd p{loops.client, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::read(loops.client, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  const std::string page = answerBody(got.substr(0, got.find("\r\n0\r\n\r\n") + 7));
  ASSERT_GT(page.size(), 100000u);
  for (std::size_t at = 0; (at = got.find("\r\n0\r\n\r\n", at)) != std::string::npos; at += 7) ++pagesEnded;
  EXPECT_EQ(pagesEnded, 4u);
  // Each page whole and the same; the last answer after them.
  std::size_t from = 0;
  for (int i = 0; i < 4; ++i) {
    std::size_t end = got.find("\r\n0\r\n\r\n", from) + 7;
    EXPECT_EQ(answerBody(got.substr(from, end - from)), page) << "page " << i;
    from = end;
  }
  EXPECT_TRUE(got.substr(from).ends_with("\r\n\r\n$5.00\n")) << got.substr(from);
  EXPECT_TRUE(eventually([&] { return loops.secondConns.count() == 1 && loops.firstConns.count() == 0; }));
  EXPECT_EQ(loops.peers.moves().size(), 1u);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(loops.served()) << i;
}

}  // namespace
}  // namespace pricelist::runtime
