// Output the kernel has not finished reading when more input arrives: a
// completion engine reads a send's bytes when it gets to it, not when the
// send is asked for, so whatever holds them must leave them where they are
// until the send completes. Every answer here is compared byte for byte;
// bytes of freed memory (an allocator's list links, another connection's
// answer) would show.

#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "runtime/connection_wire.hpp"
#include "support/test_server.hpp"

namespace pricelist::runtime::wire {
namespace {

using testing::answerStatus;
using testing::testServer;

// Freed memory is overwritten at once in these binaries
// (support/scribble_freed.cpp), and by AddressSanitizer where the stage sets
// max_free_fill_size: an answer the kernel reads after its block went shows
// it, rather than the old bytes that would still sit there.
using ConnectionSendsInFlight = ::testing::Test;

// The list page answer for the store as seeded, Date masked.
std::string seededListAnswer() {
  const std::string page = testing::listPage({{"shoes", "$50.00"}, {"socks", "$5.00"}});
  return "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: " + std::to_string(page.size()) +
         "\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" + page;
}

// The answer `request` gets on a connection of its own, Date masked.
std::string aloneAnswer(unsigned short port, std::string_view request) {
  rawClient c(port);
  c.send(request);
  return withoutDate(c.readAnswer());
}

// A client whose receive window is a couple of KiB, with small segments:
// the server's socket then takes only some tens of KiB of output ahead of
// the client's reads (its send buffer grows with the segment size), so a
// larger send completes only as the client reads, long after it was asked
// for.
struct narrowClient : rawClient {
  explicit narrowClient(unsigned short port) : rawClient(rawClient::unconnected{}) {
    int small = 2048;
    ::setsockopt(fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    int segment = 536;
    ::setsockopt(fd(), IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
    if (!connectTo(port)) throw std::runtime_error("connect");
  }
};

// A list page longer than an answer that goes out from a copy (512 bytes)
// and shorter than the body buffer (2048), so its answer has a length and
// goes out from the request's own state.
void growListPage(database& db) {
  for (int i = 0; i < 15; ++i) db.set("item-" + std::to_string(100 + i), dollars{1.25f});
}

// Empty when `got` is `want`; otherwise where they part, with a little of
// each from there (answers here run to hundreds of KiB).
std::string difference(std::string_view got, std::string_view want) {
  if (got == want) return "";
  std::size_t at =
      std::mismatch(got.begin(), got.begin() + std::min(got.size(), want.size()), want.begin()).first -
      got.begin();
  return "at byte " + std::to_string(at) + " of " + std::to_string(want.size()) + " (got " +
         std::to_string(got.size()) + "): got \"" + std::string(got.substr(at, 60)) + "\", want \"" +
         std::string(want.substr(at, 60)) + "\"";
}

// The answers in `got`, each with a Content-Length, their Date values masked.
std::string maskedAnswers(std::string_view got) {
  std::string masked;
  while (!got.empty()) {
    std::size_t end = got.find("\r\n\r\n");
    if (end == std::string_view::npos) return masked + std::string(got);
    std::string head = withoutDate(std::string(got.substr(0, end + 4)));
    std::string length = rawClient::fieldValue(head, "Content-Length");
    std::size_t body = length.empty() ? 0 : std::stoul(length);
    masked += head;
    masked += got.substr(end + 4, body);
    got.remove_prefix(std::min(got.size(), end + 4 + body));
  }
  return masked;
}

// Four requests written at once, a little over 4096 bytes together: on
// io_uring they land in two receive buffers, and the second arrives while
// the answers the first completed are still to be sent. The last one's body
// is split between the two.
TEST_F(ConnectionSendsInFlight, PipelinedRequestsOverTwoArrivalsGetEveryAnswerWhole) {
  testServer server(4);
  const std::string first = "GET HTTP://h/list?item=shoes HTTP/1.1\r\nHost: h\r\nX-Long: ";
  const std::string requests[] = {
      "POST /create/. HTTP/1.1\r\nHost: h\r\n\r\n",
      "GET /price?item=h%61t HTTP/1.1\r\nHost: h\r\n\r\n",
      "GET /x/../nowhere HTTP/1.0\r\nContent-Length: 524\r\n\r\n" + std::string(524, 'b'),
  };
  std::vector<std::string> expected{seededListAnswer()};
  for (const std::string& r : requests) expected.push_back(aloneAnswer(server.port(), r));
  ASSERT_EQ(answerStatus(expected[1]), 301);
  ASSERT_EQ(answerStatus(expected[2]), 404);
  ASSERT_EQ(answerStatus(expected[3]), 301);

  for (int attempt = 0; attempt < 400; ++attempt) {
    const std::size_t longValue = 3450 + static_cast<std::size_t>(attempt) % 101;
    std::string burst = first + std::string(longValue, 'v') + "\r\n\r\n";
    for (const std::string& r : requests) burst += r;
    rawClient c(server.port());
    c.send("GET /list HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_EQ(withoutDate(c.readAnswer()), expected[0]);
    c.send(burst);
    for (std::size_t i = 0; i < expected.size(); ++i) {
      ASSERT_EQ(withoutDate(c.readAnswer()), expected[i]) << "answer " << i << ", attempt " << attempt;
    }
    ASSERT_TRUE(c.closedByPeer()) << "the HTTP/1.0 request ends the connection";
  }
}

// A client that reads through a narrow window while pipelined answers are in
// flight, and sends the body of a request behind them only once the first
// of them has come: the requests that body completes, and those behind it
// (more output than the answers in flight, so that adding it to theirs
// would move them), are answered after the earlier answers have gone, each
// whole.
TEST_F(ConnectionSendsInFlight, ANarrowReaderGetsAnswersQueuedBehindASendInFlight) {
  testServer server;
  growListPage(server.db());
  const std::string list = "GET /list HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string withBody = "POST /price?item=socks HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n";
  const std::string listAnswer = aloneAnswer(server.port(), list);
  ASSERT_EQ(answerStatus(listAnswer), 200);
  constexpr int before = 100;
  constexpr int after = 150;

  narrowClient c(server.port());
  std::string burst;
  for (int i = 0; i < before; ++i) burst += list;
  c.send(burst + withBody);
  // The first answer has begun to come: the server has taken the burst and
  // handed its answers to the socket, which cannot take them all yet.
  std::string got = c.readAtLeast(1);
  ASSERT_FALSE(got.empty());
  std::string rest = std::string(10, 'b');
  for (int i = 0; i < after; ++i) rest += list;
  c.send(rest);

  std::string want;
  for (int i = 0; i < before; ++i) want += listAnswer;
  want += socks11;
  for (int i = 0; i < after; ++i) want += listAnswer;
  // On the wire each Date value is 29 bytes, where the masked answers hold 6.
  got += c.readAtLeast(want.size() + (before + 1 + after) * (29 - 6) - got.size());
  EXPECT_EQ(difference(maskedAnswers(got), want), "");
  EXPECT_TRUE(stillServes(c));
}

// Connections that end while their answers are still in flight, one by the
// client leaving halfway (reset), one by half-closing after its requests,
// among others that keep the loop busy: the states and copies those answers
// went from serve the next answers only once the kernel is done with them,
// so every answer the others read is whole.
TEST_F(ConnectionSendsInFlight, EndingWithAnswersInFlightSpoilsNoOtherAnswer) {
  testServer server;
  growListPage(server.db());
  const std::string list = "GET /list HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string listAnswer = aloneAnswer(server.port(), list);

  std::vector<std::string> faults;
  std::thread others([&] {
    for (int i = 0; i < 300 && faults.empty(); ++i) {
      rawClient c(server.port());
      c.send(list + std::string(getSocks) + list);
      if (withoutDate(c.readAnswer()) != listAnswer || withoutDate(c.readAnswer()) != socks11 ||
          withoutDate(c.readAnswer()) != listAnswer) {
        faults.push_back("answers of client " + std::to_string(i));
      }
    }
  });
  for (int i = 0; i < 60; ++i) {
    narrowClient leaving(server.port());
    std::string burst;
    for (int j = 0; j < 16; ++j) burst += list;
    leaving.send(burst);
    ASSERT_FALSE(leaving.readAtLeast(100).empty());
    leaving.reset();

    narrowClient halfClosing(server.port());
    halfClosing.send(burst);
    halfClosing.shutdownSend();
    std::string got = halfClosing.readAll();
    std::string want;
    for (int j = 0; j < 16; ++j) want += listAnswer;
    ASSERT_EQ(difference(maskedAnswers(got), want), "") << "half-closing client " << i;
  }
  others.join();
  EXPECT_EQ(faults, std::vector<std::string>{});
}

}  // namespace
}  // namespace pricelist::runtime::wire
