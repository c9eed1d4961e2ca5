// How answers are framed on the wire: status line, header order, length
// against chunked or close-delimited bodies around the 2048-byte body
// buffer, HEAD answers, and the HTTP/1.0 status line.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "support/test_server.hpp"

namespace pricelist::testing {
namespace {

using rows = std::vector<std::pair<std::string, std::string>>;

const std::string socksPrice =
    "HTTP/1.1 200 OK\r\n"
    "Date: <date>\r\n"
    "Content-Length: 6\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "\r\n"
    "$5.00\n";

const std::string chunkedPageHead =
    "HTTP/1.1 200 OK\r\n"
    "Date: <date>\r\n"
    "Content-Type: text/html; charset=utf-8\r\n"
    "Transfer-Encoding: chunked\r\n"
    "\r\n";

class FramingWire : public ::testing::Test {
 protected:
  // Adds items at $1.00 until the list page is exactly `pageBytes` long
  // (the last name takes up the rest) and returns the page's rows in order.
  // The two seed rows take 279 bytes with head and tail; each added row is
  // 76 bytes of fixed text, its name and "$1.00".
  rows fillPageTo(std::size_t pageBytes) {
    constexpr std::size_t seedPage = 279;
    constexpr std::size_t rowBytes = 76 + 7 + 5;  // names "item000" and on
    std::size_t extra = pageBytes - seedPage;
    std::size_t count = extra / rowBytes;
    std::size_t padding = extra % rowBytes;
    rows page;
    for (std::size_t i = 0; i < count; ++i) {
      char name[32];  // room for any size_t, though the pages need three digits
      std::snprintf(name, sizeof name, "item%03zu", i);
      std::string n = name;
      if (i + 1 == count) n.append(padding, 'x');
      server_.db().set(n, dollars{1.0f});
      page.emplace_back(n, "$1.00");
    }
    page.emplace_back("shoes", "$50.00");
    page.emplace_back("socks", "$5.00");
    EXPECT_EQ(listPage(page).size(), pageBytes);
    return page;
  }

  std::string ask(std::string_view request, bool headRequest = false) {
    return askOnce(server_.port(), request, headRequest);
  }

  testServer server_;
};

TEST_F(FramingWire, PriceAnswerHasLengthThenSniffedType) {
  EXPECT_EQ(ask(requestText("GET", "/price?item=socks")), socksPrice);
}

TEST_F(FramingWire, Http10RequestGetsHttp10StatusLine) {
  rawClient c(server_.port());
  c.send(requestText("GET", "/price?item=socks", "HTTP/1.0"));
  EXPECT_EQ(withoutDate(c.readAll()),
            "HTTP/1.0 200 OK\r\n"
            "Date: <date>\r\n"
            "Content-Length: 6\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "\r\n"
            "$5.00\n");
  EXPECT_TRUE(c.closedByPeer());
}

// The router sets its two fields, which sort ahead of Date; the handler sets
// none, so its answer has only the sniffed type after the length.
TEST_F(FramingWire, RouterNotFoundAgainstHandlerNotFound) {
  EXPECT_EQ(ask(requestText("GET", "/nowhere")),
            "HTTP/1.1 404 Not Found\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "X-Content-Type-Options: nosniff\r\n"
            "Date: <date>\r\n"
            "Content-Length: 19\r\n"
            "\r\n"
            "404 page not found\n");
  EXPECT_EQ(ask(requestText("GET", "/price?item=hat")),
            "HTTP/1.1 404 Not Found\r\n"
            "Date: <date>\r\n"
            "Content-Length: 20\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "\r\n"
            "no such item: \"hat\"\n");
}

TEST_F(FramingWire, HeadNotFoundAnswersKeepTheirLength) {
  EXPECT_EQ(ask(requestText("HEAD", "/nowhere"), true),
            "HTTP/1.1 404 Not Found\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "X-Content-Type-Options: nosniff\r\n"
            "Date: <date>\r\n"
            "Content-Length: 19\r\n"
            "\r\n");
  EXPECT_EQ(ask(requestText("HEAD", "/price?item=hat"), true),
            "HTTP/1.1 404 Not Found\r\n"
            "Date: <date>\r\n"
            "Content-Length: 20\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "\r\n");
}

// "Connection" follows the detected type.
TEST_F(FramingWire, ConnectionFieldComesAfterTheType) {
  rawClient c(server_.port());
  c.send(requestText("GET", "/price?item=socks", "HTTP/1.0", "Connection: keep-alive\r\n"));
  EXPECT_EQ(withoutDate(c.readAnswer()),
            "HTTP/1.0 200 OK\r\n"
            "Date: <date>\r\n"
            "Content-Length: 6\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "Connection: keep-alive\r\n"
            "\r\n"
            "$5.00\n");
  c.send(requestText("GET", "/price?item=socks", "HTTP/1.1", "Connection: close\r\n"));
  EXPECT_EQ(withoutDate(c.readAll()),
            "HTTP/1.1 200 OK\r\n"
            "Date: <date>\r\n"
            "Content-Length: 6\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "Connection: close\r\n"
            "\r\n"
            "$5.00\n");
  EXPECT_TRUE(c.closedByPeer());
}

// ... and comes before "Transfer-Encoding".
TEST_F(FramingWire, ChunkedAnswerThatClosesListsConnectionBeforeChunking) {
  std::string page = listPage(fillPageTo(2100));
  rawClient c(server_.port());
  c.send(requestText("GET", "/list", "HTTP/1.1", "Connection: close\r\n"));
  EXPECT_EQ(withoutDate(c.readAll()),
            "HTTP/1.1 200 OK\r\n"
            "Date: <date>\r\n"
            "Content-Type: text/html; charset=utf-8\r\n"
            "Connection: close\r\n"
            "Transfer-Encoding: chunked\r\n"
            "\r\n"
            "800\r\n" +
                page.substr(0, 2048) + "\r\n" + "34\r\n" + page.substr(2048) + "\r\n" + "0\r\n\r\n");
  EXPECT_TRUE(c.closedByPeer());
}

// A single write larger than the empty buffer goes out at once as one
// piece: here the 404 line for a 2972-byte name, 0xbad bytes long.
TEST_F(FramingWire, OneLargeWriteIsOnePiece) {
  std::string name(2972, 'n');
  std::string line = "no such item: \"" + name + "\"\n";
  ASSERT_EQ(line.size(), 0xbadu);
  EXPECT_EQ(ask(requestText("GET", "/price?item=" + name)),
            "HTTP/1.1 404 Not Found\r\n"
            "Date: <date>\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "Transfer-Encoding: chunked\r\n"
            "\r\n"
            "bad\r\n" +
                line + "\r\n" + "0\r\n\r\n");
  rawClient c(server_.port());
  c.send(requestText("GET", "/price?item=" + name, "HTTP/1.0"));
  EXPECT_EQ(withoutDate(c.readAll()),
            "HTTP/1.0 404 Not Found\r\n"
            "Date: <date>\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "\r\n" +
                line);
  EXPECT_TRUE(c.closedByPeer());
}

// The page is written in many small pieces that fill the buffer exactly.
TEST_F(FramingWire, PageOfExactly2048BytesKeepsItsLength) {
  std::string page = listPage(fillPageTo(2048));
  EXPECT_EQ(ask(requestText("GET", "/list")),
            "HTTP/1.1 200 OK\r\n"
            "Date: <date>\r\n"
            "Content-Length: 2048\r\n"
            "Content-Type: text/html; charset=utf-8\r\n"
            "\r\n" +
                page);
}

// One byte more: the full buffer leaves as the first chunk, the last byte
// as the second.
TEST_F(FramingWire, PageOf2049BytesGoesChunked) {
  std::string page = listPage(fillPageTo(2049));
  EXPECT_EQ(ask(requestText("GET", "/list")), chunkedPageHead + "800\r\n" + page.substr(0, 2048) + "\r\n" +
                                                  "1\r\n" + page.substr(2048) + "\r\n" + "0\r\n\r\n");
}

TEST_F(FramingWire, LongPageIsChunkedForHttp11) {
  constexpr std::size_t pageBytes = 3 * 2048 + 0xbc;
  std::string page = listPage(fillPageTo(pageBytes));
  rawClient c(server_.port());
  c.send(requestText("GET", "/list"));
  std::string answer = withoutDate(c.readAnswer());
  ASSERT_EQ(answer.substr(0, chunkedPageHead.size()), chunkedPageHead);
  chunkedBody body = decodeChunked(std::string_view(answer).substr(chunkedPageHead.size()));
  EXPECT_TRUE(body.complete);
  EXPECT_EQ(body.sizeLines, (std::vector<std::string>{"800", "800", "800", "bc"}));
  EXPECT_EQ(body.payload, page);
  // The connection stays usable after the terminating chunk.
  c.send(requestText("GET", "/price?item=socks"));
  EXPECT_EQ(withoutDate(c.readAnswer()), socksPrice);
}

TEST_F(FramingWire, LongPageIsCloseDelimitedForHttp10) {
  std::string page = listPage(fillPageTo(3000));
  for (const char* fields : {"", "Connection: keep-alive\r\n"}) {
    SCOPED_TRACE(fields);
    rawClient c(server_.port());
    c.send(requestText("GET", "/list", "HTTP/1.0", fields));
    EXPECT_EQ(withoutDate(c.readAll()),
              "HTTP/1.0 200 OK\r\n"
              "Date: <date>\r\n"
              "Content-Type: text/html; charset=utf-8\r\n"
              "\r\n" +
                  page);
    EXPECT_TRUE(c.closedByPeer());
  }
}

// HEAD answers carry the GET headers and nothing after them: the answer to
// the next request on the connection comes right after the empty line.
TEST_F(FramingWire, HeadOfShortPageHasTheLength) {
  rawClient c(server_.port());
  c.send(requestText("HEAD", "/list") + requestText("GET", "/price?item=socks"));
  EXPECT_EQ(withoutDate(c.readAnswer(true)),
            "HTTP/1.1 200 OK\r\n"
            "Date: <date>\r\n"
            "Content-Length: 279\r\n"
            "Content-Type: text/html; charset=utf-8\r\n"
            "\r\n");
  EXPECT_EQ(withoutDate(c.readAnswer()), socksPrice);
}

TEST_F(FramingWire, HeadOfLongPageHasNeitherLengthNorChunking) {
  fillPageTo(5000);
  rawClient c(server_.port());
  c.send(requestText("HEAD", "/list") + requestText("GET", "/price?item=socks"));
  EXPECT_EQ(withoutDate(c.readAnswer(true)),
            "HTTP/1.1 200 OK\r\n"
            "Date: <date>\r\n"
            "Content-Type: text/html; charset=utf-8\r\n"
            "\r\n");
  EXPECT_EQ(withoutDate(c.readAnswer()), socksPrice);
}

TEST_F(FramingWire, HeadAnswersForHttp10KeepAliveStayOpen) {
  fillPageTo(5000);
  rawClient c(server_.port());
  c.send(requestText("HEAD", "/list", "HTTP/1.0", "Connection: keep-alive\r\n"));
  EXPECT_EQ(withoutDate(c.readAnswer(true)),
            "HTTP/1.0 200 OK\r\n"
            "Date: <date>\r\n"
            "Content-Type: text/html; charset=utf-8\r\n"
            "Connection: keep-alive\r\n"
            "\r\n");
  c.send(requestText("GET", "/price?item=socks"));
  EXPECT_EQ(withoutDate(c.readAnswer()), socksPrice);
}

// An HTTP/1.0 request with a chunked body is answered as it is today, and
// then the connection ends, whatever its "Connection" field asked: a front
// end of that version may not know chunked coding and would take the bytes
// after the body for something else. The same request with a length stays
// open, as HTTP/1.0 keep-alive does.
TEST_F(FramingWire, Http10WithTransferEncodingIsAnsweredThenClosed) {
  const std::string socks10 =
      "HTTP/1.0 200 OK\r\n"
      "Date: <date>\r\n"
      "Content-Length: 6\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n";
  struct row {
    const char* name;
    std::string head;
    std::string answer;
    bool staysOpen;
  };
  const row table[] = {
      {"chunked", "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", socks10 + "\r\n$5.00\n", false},
      {"chunked, body with data", "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       socks10 + "\r\n$5.00\n", false},
      {"a length", "Content-Length: 3\r\n\r\nabc", socks10 + "Connection: keep-alive\r\n\r\n$5.00\n", true},
  };
  for (const row& r : table) {
    rawClient c(server_.port());
    c.send("POST /price?item=socks HTTP/1.0\r\nConnection: keep-alive\r\n" + r.head +
           "GET /price?item=shoes HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(withoutDate(c.readAnswer()), r.answer) << r.name;
    if (r.staysOpen) {
      EXPECT_EQ(answerStatus(c.readAnswer()), 200) << r.name << ": the request behind it is answered";
    } else {
      EXPECT_EQ(c.readAll(), "") << r.name << ": nothing after the answer";
    }
  }
}

}  // namespace
}  // namespace pricelist::testing
