// The runtime's own rules with small settings that make them show at once:
// a budget for held input that holds one large head at a time, and
// lingering that is long or short. Each waits for a condition it can see
// (the budget's line, the client's TCP state), not for a guessed time.

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "connection_wire.hpp"
#include "runtime/limits.hpp"
#include "runtime/server.hpp"
#include "support/test_server.hpp"

namespace pricelist::runtime {
namespace {

using namespace http;
using namespace std::chrono_literals;
using testing::answerBody;
using testing::rawClient;
using testing::testServer;
using namespace wire;

// Polls `ready` until it holds or `limit` passes; true when it held.
bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds limit = 5s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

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

}  // namespace
}  // namespace pricelist::runtime
