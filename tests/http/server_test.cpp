// The accept loop: which failures it rides out, how long it waits, what it
// logs, and which failure ends serving.

#include "http/server.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "support/test_server.hpp"

namespace pricelist::http {
namespace {

using namespace std::chrono_literals;
using testing::logCapture;
using testing::logMessage;
using testing::rawClient;
using testing::testServer;

// System category, because accept failures are errno values.
std::error_code osError(int code) { return {code, std::system_category()}; }

// Needs a full round trip, so it is true only once the accept loop has got past any failures
// queued before this connection. The match on the end covers the blank line after the fields and
// the whole body.
bool serves(const testServer& server) {
  rawClient c(server.port());
  c.send("GET /price?item=socks HTTP/1.1\r\nHost: x\r\n\r\n");
  return c.readAnswer().ends_with("\r\n\r\n$5.00\n");
}

// The delay comes in as text, so the log tests pin the wording themselves and do not lean on
// durationText.
std::string retryLine(const testServer& server, int code, std::string_view delay) {
  return "http: Accept error: accept tcp 127.0.0.1:" + std::to_string(server.port()) +
         ": accept: " + std::strerror(code) + "; retrying in " + std::string(delay) + "\n";
}

std::vector<std::string> messages(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) out.emplace_back(logMessage(line));
  return out;
}

// Failure n waits 5 * 2^(n-1) ms up to the cap: the 8th gives 640, and the 9th would give 1280 but
// is held at 1000. The counts 64 and INT_MAX make sure the doubling cannot overflow.
TEST(AcceptRetry, DelayDoublesFrom5msUpTo1s) {
  const std::pair<int, long> rows[] = {{1, 5},   {2, 10},  {3, 20},   {4, 40},   {5, 80},     {6, 160},
                                       {7, 320}, {8, 640}, {9, 1000}, {10, 1000}, {64, 1000}, {INT_MAX, 1000}};
  for (auto [failures, ms] : rows) EXPECT_EQ(acceptRetryDelay(failures).count(), ms) << failures;
}

// Below a second the text is in ms, from there on in seconds with trailing zeros dropped: 1500 is
// 1.5s, while 1050 keeps its inner zero as 1.05s. Zero is "0s", not "0ms".
TEST(AcceptRetry, DurationText) {
  const std::pair<long, const char*> rows[] = {{5, "5ms"},    {10, "10ms"},  {640, "640ms"}, {999, "999ms"},
                                               {1000, "1s"},  {2000, "2s"},  {1500, "1.5s"}, {1050, "1.05s"},
                                               {1005, "1.005s"}, {0, "0s"}};
  for (auto [ms, text] : rows) EXPECT_EQ(durationText(std::chrono::milliseconds(ms)), text) << ms;
}

// Connections lost before they were taken and shortages of descriptors or memory can pass, so they
// are retried. The second list holds errors that waiting would not cure.
TEST(AcceptRetry, TransientErrors) {
  for (int code : {ECONNABORTED, ECONNRESET, EMFILE, ENFILE, ENOBUFS, ENOMEM}) {
    EXPECT_TRUE(isTransientAcceptError(osError(code))) << std::strerror(code);
  }
  for (int code : {EBADF, EINVAL, ENOTSOCK, EOPNOTSUPP, EFAULT}) {
    EXPECT_FALSE(isTransientAcceptError(osError(code))) << std::strerror(code);
  }
}

TEST(AcceptRetry, AbortedAcceptsAreLoggedAndRetried) {
  // Declared before the server so that it is in place when the loop starts and outlives it.
  logCapture log;
  testServer server(1, nullptr, {osError(ECONNABORTED), osError(ECONNABORTED), osError(ECONNABORTED)});
  EXPECT_TRUE(serves(server));
  EXPECT_EQ(messages(log.awaitLines(3)),
            (std::vector<std::string>{retryLine(server, ECONNABORTED, "5ms"), retryLine(server, ECONNABORTED, "10ms"),
                                      retryLine(server, ECONNABORTED, "20ms")}));
  // A zero wait just asks whether serving has ended; after three failures in a row it must not
  // have.
  EXPECT_FALSE(server.awaitEnd(0ms).has_value());
}

// Two failures bring the delay to 10 ms. Without the reset the EMFILE line would say 20ms; with it
// the line says 5ms again.
TEST(AcceptRetry, SuccessfulAcceptResetsTheDelay) {
  logCapture log;
  testServer server(1, nullptr, {osError(ECONNRESET), osError(ECONNRESET)});
  EXPECT_TRUE(serves(server));
  // The loop is waiting in accept again: this failure comes after the next
  // connection is taken.
  server.server().injectAcceptFailures({osError(EMFILE)});
  EXPECT_TRUE(serves(server));
  // This connection is taken only after the loop has waited out the injected EMFILE, which shows
  // the loop survives a failure between two connections.
  EXPECT_TRUE(serves(server));
  EXPECT_EQ(messages(log.awaitLines(3)),
            (std::vector<std::string>{retryLine(server, ECONNRESET, "5ms"), retryLine(server, ECONNRESET, "10ms"),
                                      retryLine(server, EMFILE, "5ms")}));
}

// The reason for ending carries the same address and error text as a retry line, but without the
// log prefix and the retry delay.
TEST(AcceptRetry, OtherFailuresEndServing) {
  for (int code : {EBADF, EINVAL}) {
    logCapture log;
    testServer server(2, nullptr, {osError(code)});
    auto ended = server.awaitEnd();
    ASSERT_TRUE(ended.has_value()) << std::strerror(code);
    EXPECT_EQ(*ended, "accept tcp 127.0.0.1:" + std::to_string(server.port()) + ": accept: " + std::strerror(code));
    // Serving is already over here, so no waiting for lines is needed: a fatal error must not be
    // logged as a retry.
    EXPECT_TRUE(log.lines().empty());
  }
}

}  // namespace
}  // namespace pricelist::http
