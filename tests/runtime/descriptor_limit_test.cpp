// When descriptors run out, the connections idle longest make room for new
// clients; busy ones and the most recently used stay. The limit is lowered
// for this process only (each test runs in a process of its own), after the
// client sockets exist, so that only the service's accepts meet it.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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

  testing::descriptorLimit limit(testing::openDescriptors() + serviceSlots);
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
  testing::descriptorLimit limit(testing::openDescriptors() + serviceSlots);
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
