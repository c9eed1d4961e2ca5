// The accept loop: which failures it rides out, how long it waits, what it
// logs, and which failure ends serving. The decision is a pure function; the
// socket tests make the kernel fail accept for real. Also which loop serves
// a connection when there is one per core.

#include "runtime/server.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/connection.hpp"
#include "support/eventually.hpp"
#include "support/process_stats.hpp"
#include "support/test_server.hpp"

namespace pricelist::runtime {
namespace {

using namespace http;

using namespace std::chrono_literals;
using testing::logCapture;
using testing::logMessage;
using testing::rawClient;
using testing::testServer;

constexpr std::string_view address = "127.0.0.1:8000";

TEST(AcceptRetry, DelayDoublesFrom5msUpTo1s) {
  const std::pair<int, long> rows[] = {{1, 5},    {2, 10},    {3, 20},    {4, 40},
                                       {5, 80},   {6, 160},   {7, 320},   {8, 640},
                                       {9, 1000}, {10, 1000}, {64, 1000}, {INT_MAX, 1000}};
  for (auto [failures, ms] : rows) EXPECT_EQ(acceptRetryDelay(failures).count(), ms) << failures;
}

TEST(AcceptRetry, DurationText) {
  const std::pair<long, const char*> rows[] = {
      {5, "5ms"},   {10, "10ms"},   {640, "640ms"},  {999, "999ms"},   {1000, "1s"},
      {2000, "2s"}, {1500, "1.5s"}, {1050, "1.05s"}, {1005, "1.005s"}, {0, "0s"}};
  for (auto [ms, text] : rows) EXPECT_EQ(durationText(std::chrono::milliseconds(ms)), text) << ms;
}

TEST(AcceptRetry, TransientFailuresAreLoggedWithTheirDelay) {
  struct row {
    int error;
    int failures;
    long delayMs;
    const char* delayText;
  };
  const row rows[] = {
      {ECONNABORTED, 1, 5, "5ms"},     {ECONNRESET, 2, 10, "10ms"}, {EPROTO, 3, 20, "20ms"},
      {EMFILE, 4, 40, "40ms"},         {ENFILE, 5, 80, "80ms"},     {ENOBUFS, 6, 160, "160ms"},
      {ENOMEM, 7, 320, "320ms"},       {EMFILE, 8, 640, "640ms"},   {EMFILE, 9, 1000, "1s"},
      {ECONNABORTED, 500, 1000, "1s"},
  };
  for (const auto& r : rows) {
    acceptFailure f = judgeAcceptFailure(r.error, r.failures, address);
    EXPECT_TRUE(f.transient) << std::strerror(r.error);
    EXPECT_EQ(f.delay.count(), r.delayMs) << r.failures;
    EXPECT_EQ(f.text, std::string("http: Accept error: accept tcp 127.0.0.1:8000: accept: ") +
                          std::strerror(r.error) + "; retrying in " + r.delayText);
  }
}

TEST(AcceptRetry, OtherFailuresAreFatal) {
  for (int code : {EBADF, EINVAL, ENOTSOCK, EOPNOTSUPP, EFAULT, EPERM}) {
    acceptFailure f = judgeAcceptFailure(code, 1, address);
    EXPECT_FALSE(f.transient) << std::strerror(code);
    EXPECT_EQ(f.delay.count(), 0);
    EXPECT_EQ(f.text, std::string("accept tcp 127.0.0.1:8000: accept: ") + std::strerror(code));
  }
}

std::string retryLine(const testServer& server, int code, std::string_view delay) {
  return "http: Accept error: accept tcp 127.0.0.1:" + std::to_string(server.port()) +
         ": accept: " + std::strerror(code) + "; retrying in " + std::string(delay) + "\n";
}

std::vector<std::string> messages(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) out.emplace_back(logMessage(line));
  return out;
}

const std::string askSocks = "GET /price?item=socks HTTP/1.1\r\nHost: x\r\n\r\n";

bool serves(const testServer& server) {
  return testing::askOnce(server.port(), askSocks).ends_with("\r\n\r\n$5.00\n");
}

// The listener gets a real EMFILE while every descriptor is taken: it logs,
// waits longer each time, and serves the waiting client once descriptors
// free up; the next shortage starts again from 5 ms.
// With more than one loop, the loops share the count of failures: the
// waits still double once each, whichever loop meets the failure.
class AcceptRetryLoops : public ::testing::TestWithParam<unsigned> {};

INSTANTIATE_TEST_SUITE_P(Loops, AcceptRetryLoops, ::testing::Values(1u, 2u));

TEST_P(AcceptRetryLoops, OutOfDescriptorsIsLoggedAndRidden) {
#ifdef PRICELIST_UBSAN
  // Its check of dynamic types probes memory through a new pipe, and with no
  // descriptor left it reports every object it cannot probe as invalid.
  GTEST_SKIP() << "UndefinedBehaviorSanitizer needs free descriptors";
#endif
  logCapture log;
  testServer server(GetParam());
  const std::size_t baseline = testing::openDescriptors();
  for (int round = 0; round < 2; ++round) {
    // The server closes its side of the last client only after it notices;
    // a slot freed after the filling would let the accept through.
    ASSERT_LE(testing::descriptorsSettleTo(baseline, 2s), baseline) << round;
    const std::size_t before = log.lines().size();
    {
      // Made while descriptors are still free; it connects once they are not.
      rawClient client(rawClient::unconnected{});
      {
        // Every descriptor below a lowered limit taken: the next one anyone
        // asks for is refused with EMFILE.
        testing::descriptorsLeft full(0);
        ASSERT_TRUE(client.connectTo(server.port()));
        ASSERT_TRUE(client.trySend(askSocks));
        log.awaitLines(before + 3);
      }
      EXPECT_TRUE(client.readAnswer().ends_with("\r\n\r\n$5.00\n")) << round;
    }
    // The client was served, so the accept went through: no line comes after.
    auto got = messages(log.lines());
    ASSERT_GE(got.size(), before + 3) << round;
    std::vector<std::string> lines(got.begin() + static_cast<std::ptrdiff_t>(before), got.end());
    // Two loops may meet failures at once and write their lines in either
    // order, so the line of the third failure may come after the fourth's;
    // the waits they took are what count: each failure's once, doubling.
    if (GetParam() > 1) {
      std::sort(lines.begin(), lines.end(), [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
      });
    }
    std::vector<std::string> doubling;
    for (std::size_t i = 1; i <= lines.size(); ++i) {
      auto ms = acceptRetryDelay(static_cast<int>(i)).count();
      doubling.push_back(retryLine(server, EMFILE, std::to_string(ms) + "ms"));
    }
    EXPECT_EQ(lines, doubling) << round;
    EXPECT_TRUE(serves(server)) << round;
  }
  EXPECT_TRUE(server.serving());
}

// This process's sockets bound to the loopback `port`: the listener, and
// the server's side of the connections accepted on it.
struct socketsOnPort {
  int listener = -1;
  std::size_t accepted = 0;
};

socketsOnPort socketsOn(unsigned short port) {
  socketsOnPort found;
  testing::forEachOpenDescriptor([&](int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    int listening = 0;
    socklen_t optLen = sizeof listening;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sin_family != AF_INET ||
        ntohs(addr.sin_port) != port ||
        ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optLen) != 0) {
      return;
    }
    if (listening) {
      found.listener = fd;
    } else {
      ++found.accepted;
    }
  });
  return found;
}

// The listening descriptor of this process bound to `port`.
int listenerOf(unsigned short port) { return socketsOn(port).listener; }

// Shutting a listening socket down makes the kernel fail its accepts with
// EINVAL: a failure no wait can cure, so serving ends with its text and
// nothing is logged.
TEST(AcceptRetry, OtherFailuresEndServing) {
  logCapture log;
  testServer server(2);
  ASSERT_TRUE(serves(server));
  int listener = listenerOf(server.port());
  ASSERT_GE(listener, 0);
  ASSERT_EQ(::shutdown(listener, SHUT_RD), 0);
  auto ended = server.awaitEnd();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(*ended,
            "accept tcp 127.0.0.1:" + std::to_string(server.port()) + ": accept: " + std::strerror(EINVAL));
  EXPECT_TRUE(log.lines().empty());
}

bool holdThisThreadTo(int core) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(core, &one);
  return ::pthread_setaffinity_np(::pthread_self(), sizeof one, &one) == 0;
}

// Gives the calling thread its cores back when the test ends.
class threadCores {
 public:
  threadCores() { ::pthread_getaffinity_np(::pthread_self(), sizeof saved_, &saved_); }
  ~threadCores() { ::pthread_setaffinity_np(::pthread_self(), sizeof saved_, &saved_); }

 private:
  cpu_set_t saved_;
};

// Loops made when none are asked for: a core each, as far as an eighth of
// the descriptor limit covers them, and never none.
TEST(LoopCount, CoresAsFarAsAnEighthOfTheDescriptorsAllow) {
  struct row {
    std::size_t cores;
    std::uint64_t limit;
    unsigned perLoop;
    unsigned loops;
  };
  const row rows[] = {
      {15, 32, 3, 1},    {15, 32, 2, 2},    {15, 8, 3, 1},           {15, 359, 3, 14},
      {15, 360, 3, 15},  {15, 1024, 3, 15}, {4, 524288, 3, 4},       {1, 1, 3, 1},
      {64, 1024, 2, 64}, {64, 1023, 2, 63}, {15, UINT64_MAX, 3, 15},
  };
  for (const row& r : rows) {
    EXPECT_EQ(loopsFor(r.cores, r.limit, r.perLoop), r.loops)
        << r.cores << " cores, limit " << r.limit << ", " << r.perLoop << " a loop";
  }
}

// With a loop held to each core, a connection is served by the loop of the
// core its client sends from at its accept, follows the client once when it
// moves to another core, and stays there when it moves again. Every answer
// comes back whole meanwhile, also with requests sent two at a time, so that
// one may arrive while the connection moves between loops.
TEST(LoopPerCore, AConnectionFollowsItsClientOnceToTheLoopOfItsCore) {
  const std::vector<int> cores = allowedCores();
  if (cores.size() < 2) GTEST_SKIP() << "one core";
  threadCores restore;
  testServer server(0);
  auto onlyOn = [&](std::size_t loop) {
    std::vector<std::size_t> counts(cores.size());
    counts[loop] = 1;
    return counts;
  };
  auto byLoop = [&] { return server.runtime().openConnectionsByLoop(); };
  const std::string answerEnd = "\r\n\r\n$5.00\n";
  for (bool twoAtATime : {false, true}) {
    SCOPED_TRACE(twoAtATime ? "two at a time" : "one at a time");
    ASSERT_TRUE(holdThisThreadTo(cores[0]));
    rawClient client(server.port());
    testing::eventually([&] { return byLoop() == onlyOn(0); });
    ASSERT_EQ(byLoop(), onlyOn(0));
    auto exchange = [&](int n) {
      client.send(twoAtATime ? askSocks + askSocks : askSocks);
      ASSERT_TRUE(client.readAnswer().ends_with(answerEnd)) << n;
      if (twoAtATime) {
        ASSERT_TRUE(client.readAnswer().ends_with(answerEnd)) << n;
      }
    };
    ASSERT_TRUE(holdThisThreadTo(cores[1]));
    int exchanges = 0;
    for (; exchanges < 2000 && byLoop() != onlyOn(1); ++exchanges)
      ASSERT_NO_FATAL_FAILURE(exchange(exchanges));
    ASSERT_EQ(byLoop(), onlyOn(1)) << exchanges << " exchanges";
    // Back on the first core, for many more exchanges than two looks take.
    ASSERT_TRUE(holdThisThreadTo(cores[0]));
    for (int i = 0; i < 10 * connection::exchangesPerLook; ++i) ASSERT_NO_FATAL_FAILURE(exchange(i));
    EXPECT_EQ(byLoop(), onlyOn(1));
    client.close();
    ASSERT_TRUE(testing::eventually([&] { return server.runtime().openConnections() == 0; }));
  }
}

// run() serves the first loop on the calling thread, held to a core and
// under the batch policy while it serves, and gives the thread its policy
// and cores back when it returns.
TEST(LoopPerCore, TheCallingThreadGetsItsPolicyAndCoresBack) {
  if (allowedCores().size() < 2) GTEST_SKIP() << "one core";
  auto app = makeApplication();
  server s(app->routes(), serverOptions{.threads = 0, .engine = testing::engineUnderTest()});
  ASSERT_FALSE(s.listen(socketAddress::loopback(0)).has_value());
  int policyBefore = -1, policyAfter = -1;
  cpu_set_t coresBefore, coresAfter;
  CPU_ZERO(&coresBefore);
  CPU_ZERO(&coresAfter);
  std::thread caller([&] {
    policyBefore = ::sched_getscheduler(0);
    ::pthread_getaffinity_np(::pthread_self(), sizeof coresBefore, &coresBefore);
    s.run();
    policyAfter = ::sched_getscheduler(0);
    ::pthread_getaffinity_np(::pthread_self(), sizeof coresAfter, &coresAfter);
  });
  EXPECT_TRUE(testing::askOnce(s.localAddress().port(), askSocks).ends_with("\r\n\r\n$5.00\n"));
  s.stop();
  caller.join();
  EXPECT_EQ(policyAfter, policyBefore);
  EXPECT_TRUE(CPU_EQUAL(&coresAfter, &coresBefore));
}

// Loops held to two cores, and clients on a third, which has none: every
// connection from there ends on one loop, the first (the first such core
// seen gets the first loop), wherever it was accepted, and all its answers
// come back whole.
TEST(LoopPerCore, ClientsOnACoreWithoutALoopAreGatheredOnOne) {
  const std::vector<int> cores = allowedCores();
  if (cores.size() < 3) GTEST_SKIP() << "fewer than three cores";
  threadCores restore;
  cpu_set_t two;
  CPU_ZERO(&two);
  CPU_SET(cores[0], &two);
  CPU_SET(cores[1], &two);
  ASSERT_EQ(::pthread_setaffinity_np(::pthread_self(), sizeof two, &two), 0);
  testServer server(0);
  ASSERT_EQ(server.runtime().loops(), 2u);
  ASSERT_TRUE(holdThisThreadTo(cores[2]));
  constexpr std::size_t clients = 8;
  std::vector<std::size_t> gathered(2);
  gathered[0] = clients;
  std::vector<std::unique_ptr<rawClient>> all;
  for (std::size_t i = 0; i < clients; ++i) all.push_back(std::make_unique<rawClient>(server.port()));
  auto byLoop = [&] { return server.runtime().openConnectionsByLoop(); };
  int round = 0;
  for (; round < 20 * connection::exchangesPerLook && byLoop() != gathered; ++round) {
    for (auto& client : all) {
      client->send(askSocks);
      ASSERT_TRUE(client->readAnswer().ends_with("\r\n\r\n$5.00\n")) << round;
    }
  }
  EXPECT_EQ(byLoop(), gathered) << round << " rounds";
}

// A loop may stop before it takes in the sockets handed to it: here it is
// held in a handler while the server stops, with sockets in its queue that
// other loops accepted for it, and one whose client was followed there. They
// close with the server: each client sees its end, and no server-side socket
// of theirs is left open.
TEST(ConnectionHandOver, SocketsQueuedForALoopThatStoppedCloseWithTheServer) {
  const std::vector<int> cores = allowedCores();
  if (cores.size() < 2) GTEST_SKIP() << "one core";
  threadCores restore;
  struct gate {
    std::mutex m;
    std::condition_variable changed;
    bool entered = false, open = false;
    void letGo() {
      std::lock_guard lock(m);
      open = true;
      changed.notify_all();
    }
  };
  static gate hold;
  hold.entered = hold.open = false;
  testServer server(0, [](router& routes) {
    routes.handle("/hold", [](responseWriter& w, const request&) -> task {
      {
        std::unique_lock lock(hold.m);
        hold.entered = true;
        hold.changed.notify_all();
        hold.changed.wait(lock, [] { return hold.open; });
      }
      co_await w.write("held\n");
    });
  });
  // The held loop goes on, and the server can end, however the test ends.
  struct opensTheGate {
    ~opensTheGate() { hold.letGo(); }
  } opener;
  const unsigned short port = server.port();
  auto byLoop = [&] { return server.runtime().openConnectionsByLoop(); };
  const std::string answerEnd = "\r\n\r\n$5.00\n";

  // One client for the second core's loop, and one for the first's, whose
  // client goes on from the second core.
  ASSERT_TRUE(holdThisThreadTo(cores[1]));
  rawClient holder(port);
  ASSERT_TRUE(testing::eventually([&] { return byLoop()[1] == 1; }));
  ASSERT_TRUE(holdThisThreadTo(cores[0]));
  rawClient mover(port);
  ASSERT_TRUE(testing::eventually([&] { return byLoop()[0] == 1; }));
  ASSERT_TRUE(holdThisThreadTo(cores[1]));
  // The second core's loop, held.
  holder.send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
  {
    std::unique_lock lock(hold.m);
    ASSERT_TRUE(hold.changed.wait_for(lock, 5s, [] { return hold.entered; }));
  }
  // Served on the first core's loop until two looks have found its client
  // on the second core: the last exchange sends it to the held loop's queue.
  for (int i = 1; i <= 2 * connection::exchangesPerLook; ++i) {
    ASSERT_EQ(byLoop()[0], 1u) << "moved before exchange " << i;
    mover.send(askSocks);
    ASSERT_TRUE(mover.readAnswer().ends_with(answerEnd)) << i;
  }
  ASSERT_TRUE(testing::eventually([&] { return byLoop()[0] == 0; })) << "it did not follow its client";
  // Accepted by the loops still running, for the held one. On io_uring the
  // held loop's watch on the listener may take the wake-up of one arrival,
  // which then waits until the next wakes a loop that runs: one more client
  // comes then.
  std::vector<std::unique_ptr<rawClient>> queued;
  const auto allAccepted = [&] { return socketsOn(port).accepted == 2 + queued.size(); };
  for (int i = 0; i < 4; ++i) queued.push_back(std::make_unique<rawClient>(port));
  for (int more = 0; more < 3 && !testing::eventually(allAccepted, 1s); ++more) {
    queued.push_back(std::make_unique<rawClient>(port));
  }
  ASSERT_TRUE(testing::eventually(allAccepted)) << queued.size() << " clients";
  EXPECT_EQ(server.runtime().openConnections(), 1u) << "only the holder is served";

  server.stop();
  hold.letGo();
  ASSERT_TRUE(server.awaitEnd().has_value()) << "serving did not end";
  EXPECT_TRUE(mover.closedByPeer());
  for (auto& c : queued) EXPECT_TRUE(c->closedByPeer());
  EXPECT_EQ(socketsOn(port).accepted, 0u);
}

}  // namespace
}  // namespace pricelist::runtime
