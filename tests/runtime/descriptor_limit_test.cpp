// When descriptors run out, the connections idle longest make room for new
// clients; busy ones and the most recently used stay. The limit is lowered
// for this process only (each test runs in a process of its own), after the
// client sockets exist, so that only the service's accepts meet it.

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/loop_connections.hpp"
#include "support/eventually.hpp"
#include "support/process_stats.hpp"
#include "support/test_server.hpp"

namespace pricelist::runtime {
namespace {

using namespace http;

using namespace std::chrono_literals;
using testing::answerBody;
using testing::rawClient;
using testing::testServer;

constexpr std::string_view askShoes = "GET /price?item=shoes HTTP/1.1\r\nHost: x\r\n\r\n";

TEST(ConnectionDescriptors, IdleConnectionsMakeRoomForNewClients) {
  constexpr int serviceSlots = 24;  // descriptors left for the service's accepts
  constexpr int fresh = 3;
  testServer server(1);
  const auto unconnectedClient = [] { return std::make_unique<rawClient>(rawClient::unconnected{}, 2s); };
  std::vector<std::unique_ptr<rawClient>> idle;
  for (int i = 0; i < serviceSlots; ++i) idle.push_back(unconnectedClient());
  std::vector<std::unique_ptr<rawClient>> newcomers;
  for (int i = 0; i < fresh; ++i) newcomers.push_back(unconnectedClient());

  testing::descriptorsLeft limit(serviceSlots);
  // The oldest connection is in the middle of a request: never closed for room.
  ASSERT_TRUE(idle[0]->connectTo(server.port()));
  idle[0]->send("GET /price?item=shoes HTTP/1.1\r\nHost: x\r\n");
  // The rest, one after another, each served once and then idle: together
  // they hold every descriptor the service may open.
  for (int i = 1; i < serviceSlots; ++i) {
    ASSERT_TRUE(idle[i]->connectTo(server.port()));
    idle[i]->send(askShoes);
    ASSERT_EQ(answerBody(idle[i]->readAnswer()), "$50.00\n") << "idle client " << i;
  }

  for (int i = 0; i < fresh; ++i) {
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(newcomers[i]->connectTo(server.port()));
    newcomers[i]->send(askShoes);
    EXPECT_EQ(answerBody(newcomers[i]->readAnswer()), "$50.00\n") << "new client " << i;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "new client " << i;
  }

  // The client mid-request is still served.
  idle[0]->send("\r\n");
  EXPECT_EQ(answerBody(idle[0]->readAnswer()), "$50.00\n");
  // The longest idle made the room; the most recently used still serve.
  EXPECT_TRUE(idle[1]->closedByPeer());
  for (int i = serviceSlots - 4; i < serviceSlots; ++i) {
    idle[i]->send(askShoes);
    EXPECT_EQ(answerBody(idle[i]->readAnswer()), "$50.00\n") << "recently used client " << i;
  }
}

// More clients than the service has descriptors connect, and send their
// requests a moment later: a connection accepted before its request arrived
// looks idle, but closing it would lose the request its client is sending.
// Only served connections (or ones silent for a second) make room, so every
// client gets its answer.
TEST(ConnectionDescriptors, FreshClientsAreNotClosedBeforeTheirRequestArrives) {
  constexpr int serviceSlots = 256;
  constexpr int clients = 300;
  testServer server(1);
  std::vector<std::unique_ptr<rawClient>> all;
  for (int i = 0; i < clients; ++i) all.push_back(std::make_unique<rawClient>(rawClient::unconnected{}, 10s));
  // One exchange before the limit: the first time UndefinedBehaviorSanitizer
  // checks a connection's dynamic type it opens a pipe to read the object,
  // and at the limit it would take the failure for a bad object.
  {
    rawClient warm(server.port());
    warm.send(askShoes);
    ASSERT_EQ(answerBody(warm.readAnswer()), "$50.00\n");
  }

  testing::logCapture log;
  testing::descriptorsLeft limit(serviceSlots);
  for (int i = 0; i < clients; ++i) ASSERT_TRUE(all[i]->connectTo(server.port())) << "client " << i;
  // The service accepts until its descriptors run out, before any request:
  // it says so when they do.
  auto lines = log.awaitLines(1, 10s);
  ASSERT_FALSE(lines.empty()) << "no accept failed for want of descriptors";
  EXPECT_NE(lines.front().find(std::strerror(EMFILE)), std::string::npos) << lines.front();
  for (int i = 0; i < clients; ++i) all[i]->send(askShoes);
  int answered = 0;
  for (int i = 0; i < clients; ++i) {
    if (answerBody(all[i]->readAnswer()) == "$50.00\n") ++answered;
  }
  EXPECT_EQ(answered, clients);
}

}  // namespace
}  // namespace pricelist::runtime

namespace pricelist::runtime {
namespace {

using namespace std::chrono_literals;
using testing::answerBody;
using testing::rawClient;
using testing::testServer;

// True while the peer has neither closed nor reset the connection and has
// sent nothing: the client's side of "still held open by the service".
bool heldOpen(const rawClient& c) {
  char byte;
  ssize_t n = ::recv(c.fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// Connections fill every descriptor the service may open; `silent` of them
// never send a byte, then `served` ones make one exchange each and idle.
struct fullService {
  testServer server;
  std::vector<std::unique_ptr<rawClient>> silent, served;
  std::unique_ptr<rawClient> newcomer;
  testing::logCapture log;
  std::unique_ptr<testing::descriptorsLeft> limit;
  std::size_t baseline = 0;

  fullService(std::chrono::milliseconds freshFor, int silentCount, int servedCount)
      : server(serverOptions{.threads = 1, .freshFor = freshFor}) {
    const auto unconnected = [] { return std::make_unique<rawClient>(rawClient::unconnected{}, 3s); };
    for (int i = 0; i < silentCount; ++i) silent.push_back(unconnected());
    for (int i = 0; i < servedCount; ++i) served.push_back(unconnected());
    newcomer = unconnected();
    baseline = testing::openDescriptors();
    {
      // One exchange before the limit: the first time UndefinedBehaviorSanitizer
      // checks a connection's dynamic type it opens a pipe to read the object.
      rawClient warm(server.port());
      warm.send(askShoes);
      if (answerBody(warm.readAnswer()) != "$50.00\n") throw std::runtime_error("warm-up");
    }
    // Its descriptor on the service's side goes only once the service has
    // seen it leave.
    testing::descriptorsSettleTo(baseline, 2s);
  }

  // Connects them all under a limit that leaves the service just their
  // descriptors; false when a client could not connect or be served.
  bool fill() {
    const std::size_t slots = silent.size() + served.size();
    limit = std::make_unique<testing::descriptorsLeft>(slots);
    for (auto& c : silent) {
      if (!c->connectTo(server.port())) return false;
    }
    for (auto& c : served) {
      if (!c->connectTo(server.port())) return false;
      c->send(askShoes);
      if (answerBody(c->readAnswer()) != "$50.00\n") return false;
    }
    return testing::eventually([&] { return server.runtime().openConnections() >= slots; });
  }
};

// A client that connected and said nothing may still be sending its
// request, for as long as a connection counts as fresh; after that it is as
// closable as one that was served.
TEST(ConnectionDescriptors, SilentClientsAreSparedOnlyWhileFresh) {
  struct row {
    const char* name;
    std::chrono::milliseconds freshFor;
    bool closedForRoom;
  };
  // The silent clients are fresh while they connect, whichever the row:
  // should anything else meet the limit meanwhile (a stray connection to
  // the port, say), room made for it then would close them all and leave
  // the service short of its slots before the newcomer comes.
  const row rows[] = {{"past its time", 500ms, true}, {"still fresh", std::chrono::hours(1), false}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    fullService full(r.freshFor, 4, 0);
    ASSERT_TRUE(full.fill());
    // Freshness ends at a deadline the service keeps, which no client can
    // see before it counts: every silent client was accepted before fill()
    // returned, so all are past it once freshFor has passed since.
    if (r.closedForRoom) std::this_thread::sleep_for(r.freshFor);
    ASSERT_TRUE(full.newcomer->connectTo(full.server.port()));
    full.newcomer->send(askShoes);
    if (r.closedForRoom) {
      EXPECT_EQ(answerBody(full.newcomer->readAnswer()), "$50.00\n");
      EXPECT_TRUE(full.silent[0]->closedByPeer()) << "the oldest silent client made the room";
      continue;
    }
    // No room: the service says so and holds on to every silent client.
    auto lines = full.log.awaitLines(1);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.front().find(std::strerror(EMFILE)), std::string::npos) << lines.front();
    for (auto& c : full.silent) EXPECT_TRUE(heldOpen(*c));
    // One of them leaving makes room the newcomer gets.
    full.silent[1].reset();
    EXPECT_EQ(answerBody(full.newcomer->readAnswer()), "$50.00\n");
  }
}

// Making room looks at the connections idle longest, and at no more than
// idleScanLimit of them: a served connection behind that many silent fresh
// ones is not reached, however idle it is.
TEST(ConnectionDescriptors, MakingRoomLooksNoFurtherThanTheScanLimit) {
  constexpr int silentCount = static_cast<int>(loopConnections::idleScanLimit);
  fullService full(std::chrono::hours(1), silentCount, 1);
  ASSERT_TRUE(full.fill());
  ASSERT_TRUE(full.newcomer->connectTo(full.server.port()));
  full.newcomer->send(askShoes);
  auto lines = full.log.awaitLines(1);
  ASSERT_FALSE(lines.empty()) << "the newcomer was let in: something was closed for it";
  EXPECT_TRUE(heldOpen(*full.served[0])) << "closed from beyond the scan limit";
  full.silent[0].reset();
  EXPECT_EQ(answerBody(full.newcomer->readAnswer()), "$50.00\n");
}

}  // namespace
}  // namespace pricelist::runtime
