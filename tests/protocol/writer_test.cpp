#include "protocol/writer.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/test_server.hpp"

namespace pricelist::http {
namespace {

struct answer {
  std::string wire;  // what a peer would have got
  bool close;
  int drops;                           // times the writer waited for the request body
  std::vector<std::size_t> sendSizes;  // bytes per send, to see the pieces
  bool failed;                         // the writer knows its peer is gone
  std::size_t unsent;                  // bytes framed after the last send
};

// Plays the connection: runs the handler and the answer's end as one task and
// does what the writer stops for, as a socket that takes everything would
// (or, with peerGone, as one whose peer left at the first send).
answer run(exchangeFacts facts, const std::function<task(responseWriter&)>& handler,
           bool bodyTooLarge = false, bool bodyLeft = true, bool peerGone = false) {
  if (bodyLeft) facts.body = bodyKind::length;
  char body[bodyBufferBytes];
  responseWriter w(body);
  w.reset(facts);
  answer a{"", false, 0, {}, false, 0};
  std::string sent;
  // The closure outlives the task: its frame refers to the captures.
  auto exchange = [&]() -> task {
    co_await handler(w);
    if (!w.finishInline()) co_await w.finish();
    a.close = w.closeAfter();
  };
  task t = exchange();
  t.start();
  while (!t.done()) {
    switch (w.waiting()) {
      case writerWait::body:
        ++a.drops;
        w.resumeAfterDrop(bodyTooLarge ? dropOutcome::tooLarge : dropOutcome::done);
        break;
      case writerWait::output:
        a.sendSizes.push_back(w.output().size());
        sent += w.output();
        w.output().clear();
        w.resumeAfterDrain(peerGone);
        break;
      case writerWait::nothing: ADD_FAILURE() << "the writer stopped without saying why"; return a;
    }
  }
  a.wire = testing::withoutDate(sent + w.output());
  a.failed = w.failed();
  a.unsent = w.output().size();
  return a;
}

std::function<task(responseWriter&)> writes(std::vector<std::string> pieces, int status = 0) {
  return [pieces, status](responseWriter& w) -> task {
    if (status) w.setStatus(status);
    for (const auto& p : pieces) co_await w.write(p);
  };
}

const exchangeFacts get11{true, false, false, false};
const exchangeFacts head11{true, true, false, false};
const exchangeFacts get10{false, false, false, false};
const exchangeFacts get10KeepAlive{false, false, false, true};

TEST(Writer, ShortBodyGetsLengthAndSniffedType) {
  auto a = run(get11, writes({"$5.00\n"}));
  EXPECT_EQ(a.wire,
            "HTTP/1.1 200 OK\r\n"
            "Date: <date>\r\n"
            "Content-Length: 6\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "\r\n"
            "$5.00\n");
  EXPECT_FALSE(a.close);
  EXPECT_EQ(a.drops, 1);
  EXPECT_TRUE(a.sendSizes.empty());  // left pending: one write for the whole answer
}

// With no request body left to drop, the answer is finished without a
// suspension, and comes out the same.
TEST(Writer, InlineFinishGivesTheSameAnswer) {
  for (const auto& facts : {get11, head11, get10, get10KeepAlive}) {
    for (const auto& body : {std::vector<std::string>{}, std::vector<std::string>{"$5.00\n"},
                             std::vector<std::string>{std::string(2048, 'x')}}) {
      auto waited = run(facts, writes(body), false, true);
      auto inline_ = run(facts, writes(body), false, false);
      EXPECT_EQ(inline_.wire, waited.wire);
      EXPECT_EQ(inline_.close, waited.close);
      EXPECT_EQ(inline_.drops, 0);
    }
  }
}

TEST(Writer, NothingWrittenIsEmpty200) {
  auto a = run(get11, writes({}));
  EXPECT_EQ(a.wire, "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n");
}

TEST(Writer, HandlerHeadersComeFirstSortedByName) {
  auto a = run(get11, [](responseWriter& w) -> task {
    w.setHeader("X-Content-Type-Options", "nosniff");
    w.setHeader("Content-Type", "text/plain; charset=utf-8");
    w.setStatus(404);
    w.setStatus(500);  // only the first status counts
    co_await w.write("404 page not found\n");
  });
  EXPECT_EQ(a.wire,
            "HTTP/1.1 404 Not Found\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "X-Content-Type-Options: nosniff\r\n"
            "Date: <date>\r\n"
            "Content-Length: 19\r\n"
            "\r\n"
            "404 page not found\n");
}

// A handler sets its status before its body: once body bytes were asked
// for, the answer is a 200 whatever comes later.
TEST(Writer, TheFirstBodyBytesSettleTheStatus) {
  auto written = run(get11, [](responseWriter& w) -> task {
    co_await w.write("x");
    w.setStatus(404);
  });
  EXPECT_TRUE(written.wire.starts_with("HTTP/1.1 200 OK\r\n")) << written.wire;
  auto inPlace = run(get11, [](responseWriter& w) -> task {
    w.bufferSpace();
    w.setStatus(404);
    co_return;
  });
  EXPECT_TRUE(inPlace.wire.starts_with("HTTP/1.1 200 OK\r\n")) << inPlace.wire;
}

TEST(Writer, Exactly2048BytesInPiecesKeepsLength) {
  auto a = run(get11, writes({std::string(1000, 'a'), std::string(1000, 'b'), std::string(48, 'c')}));
  EXPECT_NE(a.wire.find("Content-Length: 2048\r\n"), std::string::npos);
  EXPECT_EQ(a.wire.find("Transfer-Encoding"), std::string::npos);
  EXPECT_EQ(a.wire.size(), a.wire.find("\r\n\r\n") + 4 + 2048);
}

TEST(Writer, OneByteOverGoesChunkedForHttp11) {
  auto a = run(get11, writes({std::string(2000, 'a'), std::string(49, 'b')}));
  std::string expected =
      "HTTP/1.1 200 OK\r\n"
      "Date: <date>\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n"
      "Transfer-Encoding: chunked\r\n"
      "\r\n"
      "800\r\n" +
      std::string(2000, 'a') + std::string(48, 'b') + "\r\n1\r\nb\r\n0\r\n\r\n";
  EXPECT_EQ(a.wire, expected);
  EXPECT_FALSE(a.close);
}

TEST(Writer, OneByteOverIsCloseDelimitedForHttp10) {
  auto a = run(get10KeepAlive, writes({std::string(2049, 'x')}));
  EXPECT_EQ(a.wire,
            "HTTP/1.0 200 OK\r\n"
            "Date: <date>\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "\r\n" +
                std::string(2049, 'x'));
  EXPECT_TRUE(a.close);
}

// The chunk sizes in a chunked body, in order.
std::vector<std::size_t> chunkSizes(const std::string& wire) {
  std::vector<std::size_t> sizes;
  std::size_t pos = wire.find("\r\n\r\n") + 4;
  while (pos < wire.size()) {
    std::size_t lineEnd = wire.find("\r\n", pos);
    std::size_t size = std::stoul(wire.substr(pos, lineEnd - pos), nullptr, 16);
    sizes.push_back(size);
    pos = lineEnd + 2 + size + 2;
    if (size == 0) break;
  }
  return sizes;
}

// Bytes that fit the free buffer space are taken when the write is awaited,
// so the handler neither suspends nor gets a task frame for them; bytes
// that do not fit leave the copy to the full path.
TEST(Writer, AWriteThatFitsIsTakenWithoutSuspending) {
  char body[bodyBufferBytes];
  responseWriter w(body);
  w.reset(get11);
  auto fits = w.write("$5.00\n");
  EXPECT_TRUE(fits.await_ready());
  EXPECT_EQ(std::string_view(body, 6), "$5.00\n");
  EXPECT_EQ(w.bufferSpace().size(), bodyBufferBytes - 6);

  std::string rest(bodyBufferBytes - 5, 'x');
  auto spills = w.write(rest);
  EXPECT_FALSE(spills.await_ready());
  EXPECT_EQ(w.bufferSpace().size(), bodyBufferBytes - 6);  // nothing copied yet
}

// A buffered writer's piece sizes: fill the buffer and pass it on; a write
// larger than the buffer while it is empty goes on whole.
TEST(Writer, PiecesFollowTheBufferRules) {
  auto a = run(get11, writes({std::string(5000, 'a'), std::string(100, 'b'), std::string(3000, 'c'),
                              std::string(10, 'd')}));
  // 5000 direct; 100 + 1948 of the 3000 fill the buffer; 1052 + 10 at the end.
  EXPECT_EQ(chunkSizes(a.wire), (std::vector<std::size_t>{5000, 2048, 1062, 0}));
  EXPECT_NE(a.wire.find("\r\n1388\r\n"), std::string::npos);  // lower-case hex
  EXPECT_TRUE(a.wire.ends_with("dddddddddd\r\n0\r\n\r\n"));
}

// Pieces leave together once enough are ready, so a long page costs a
// write per coalescedSendBytes, not per buffer.
TEST(Writer, LongBodiesLeaveInBoundedWrites) {
  std::vector<std::string> pieces(100, std::string(1000, 'x'));
  auto a = run(get11, writes(pieces));
  ASSERT_FALSE(a.sendSizes.empty());
  EXPECT_LE(a.sendSizes.size(), 100000 / coalescedSendBytes + 1);
  std::vector<std::size_t> expected(48, 2048);
  expected.push_back(100000 - 48 * 2048);
  expected.push_back(0);
  EXPECT_EQ(chunkSizes(a.wire), expected);
}

// A peer gone at the first send ends the answer there: the handler's later
// writes and the answer's end add nothing, and the connection learns it.
TEST(Writer, APeerGoneAtTheFirstSendEndsTheAnswer) {
  auto a = run(get11, writes(std::vector<std::string>(100, std::string(1000, 'x'))), false, false, true);
  ASSERT_EQ(a.sendSizes.size(), 1u);
  EXPECT_GE(a.sendSizes[0], coalescedSendBytes);
  EXPECT_TRUE(a.failed);
  EXPECT_EQ(a.unsent, 0u);
}

TEST(Writer, HeadGetsGetHeadersWithoutBody) {
  auto shortHead = run(head11, writes({"\n<h1>Items</h1>"}));
  EXPECT_EQ(shortHead.wire,
            "HTTP/1.1 200 OK\r\n"
            "Date: <date>\r\n"
            "Content-Length: 15\r\n"
            "Content-Type: text/html; charset=utf-8\r\n"
            "\r\n");
  auto longHead = run(head11, writes({"\n<h1>Items</h1>", std::string(3000, ' ')}));
  EXPECT_EQ(longHead.wire,
            "HTTP/1.1 200 OK\r\n"
            "Date: <date>\r\n"
            "Content-Type: text/html; charset=utf-8\r\n"
            "\r\n");
  auto emptyHead = run(head11, writes({}));
  EXPECT_EQ(emptyHead.wire, "HTTP/1.1 200 OK\r\nDate: <date>\r\n\r\n");
}

TEST(Writer, BodilessStatusesSendNoBodyAndNoLength) {
  for (int status : {204, 304}) {
    auto a = run(get11, writes({"ignored"}, status));
    EXPECT_EQ(a.wire.find("Content-Length"), std::string::npos) << status;
    EXPECT_TRUE(a.wire.ends_with("\r\n\r\n")) << status;
  }
}

TEST(Writer, ConnectionRules) {
  struct row {
    const char* name;
    exchangeFacts facts;
    std::vector<std::string> body;
    bool tooLarge;
    const char* connectionField;  // "" when absent
    bool close;
  };
  const row rows[] = {
      {"1.1 keeps open", get11, {"x"}, false, "", false},
      {"1.1 asked to close", {true, false, true, false}, {"x"}, false, "close", true},
      {"1.1 body too large", get11, {"x"}, true, "close", true},
      {"1.0 default closes", get10, {"x"}, false, "", true},
      {"1.0 keep-alive with length", get10KeepAlive, {"x"}, false, "keep-alive", false},
      {"1.0 keep-alive, long body", get10KeepAlive, {std::string(3000, 'x')}, false, "", true},
      {"1.0 keep-alive HEAD, long body",
       {false, true, false, true},
       {std::string(3000, 'x')},
       false,
       "keep-alive",
       false},
      {"1.0 keep-alive, body too large", get10KeepAlive, {"x"}, true, "close", true},
  };
  for (const auto& r : rows) {
    auto a = run(r.facts, writes(r.body), r.tooLarge);
    std::string head = a.wire.substr(0, a.wire.find("\r\n\r\n") + 2);
    EXPECT_EQ(testing::rawClient::fieldValue(head, "Connection"), r.connectionField) << r.name;
    EXPECT_EQ(a.close, r.close) << r.name;
  }
}

TEST(Writer, ConnectionSetByHandlerIsNotRepeated) {
  auto a = run(get11, [](responseWriter& w) -> task {
    w.setStatus(417);
    w.setHeader("Connection", "close");
    co_return;
  });
  EXPECT_EQ(a.wire,
            "HTTP/1.1 417 Expectation Failed\r\n"
            "Connection: close\r\n"
            "Date: <date>\r\n"
            "Content-Length: 0\r\n"
            "\r\n");
  EXPECT_TRUE(a.close);
}

}  // namespace
}  // namespace pricelist::http
