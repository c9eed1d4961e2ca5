// What a request head alone says about its exchange: one row per kind of head.

#include "protocol/exchange.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pricelist::http {
namespace {

// Checks what factsOf derives from a parsed request head, with no socket, session or body bytes
// involved. Each row pairs the text of a head with the facts expected of it. The single test
// completes that text, runs it through parseRequestHead, hands the result to factsOf and compares
// field by field. Rows share no state, so their order does not matter and a new kind of head needs
// only a new row.
struct row {
  const char* name;
  std::string head;  // request line and fields, without the final empty line
  // http11 is expected false for the HTTP/1.0 rows alone: HTTP/1.7 and the HTTP/2.0 preface both
  // count as true. close and keepAlive10 are separate facts and can both hold, as for a chunked
  // 1.0 body sent with keep-alive.
  bool http11, headMethod, close, keepAlive10;
  bodyKind body;
  // noDrop is not expected for every Expect field: "100-continue" sets it only over 1.1 with a
  // body, while another expectation sets it in either version. With a "*" target other than
  // OPTIONS, expectFailed stays false though noDrop is still set.
  bool noDrop, asterisk, expectFailed;
  // Rows that leave this out expect the plain limit, so a changed allowance for an ordinary head
  // shows up too.
  std::uint64_t dropAllowance = maxDroppedBodyBytes;
};

constexpr auto none = bodyKind::none;
constexpr auto length = bodyKind::length;
constexpr auto chunked = bodyKind::chunked;
// Expected for OPTIONS with "*" whether or not a body is declared; OPTIONS of a path and GET with
// "*" keep the default.
constexpr std::uint64_t optionsAllowance = maxDroppedBodyBytes + optionsBodyBytes;

// Values are matched by position, and two neighbouring bools swapped by mistake still compile, so
// check a new row against the column list.
const row rows[] = {
    // name, head, http11, headMethod, close, keepAlive10, body, noDrop, asterisk, expectFailed
    {"plain 1.1", "GET /list HTTP/1.1\r\nHost: x", true, false, false, false, none, false, false, false},
    {"1.1 close", "GET /list HTTP/1.1\r\nHost: x\r\nConnection: keep-alive, CLOSE", true, false, true, false,
     none, false, false, false},
    {"1.1 keep-alive is no 1.0 keep-alive", "GET /list HTTP/1.1\r\nHost: x\r\nConnection: keep-alive", true,
     false, false, false, none, false, false, false},
    {"HEAD", "HEAD /list HTTP/1.1\r\nHost: x", true, true, false, false, none, false, false, false},
    {"head is case-sensitive", "head /list HTTP/1.1\r\nHost: x", true, false, false, false, none, false,
     false, false},
    {"later 1.x", "GET /list HTTP/1.7\r\nHost: x", true, false, false, false, none, false, false, false},
    {"plain 1.0", "GET /list HTTP/1.0", false, false, false, false, none, false, false, false},
    {"1.0 keep-alive", "GET /list HTTP/1.0\r\nConnection: Keep-Alive", false, false, false, true, none, false,
     false, false},
    // An HTTP/1.0 connection closes unless kept alive; the writer decides
    // that from the answer, so "close" is not a fact of the head here.
    {"1.0 close", "GET /list HTTP/1.0\r\nConnection: close", false, false, false, false, none, false, false,
     false},
    {"length body", "POST /create HTTP/1.1\r\nHost: x\r\nContent-Length: 5", true, false, false, false,
     length, false, false, false},
    {"zero length is no body", "POST /create HTTP/1.1\r\nHost: x\r\nContent-Length: 0", true, false, false,
     false, none, false, false, false},
    {"chunked body", "POST /create HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked", true, false, false,
     false, chunked, false, false, false},
    // A 1.0 peer may not know chunked coding: the connection ends after it.
    {"chunked body over 1.0", "POST /create HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked",
     false, false, true, true, chunked, false, false, false},
    {"continue with a body", "POST /create HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5",
     true, false, true, false, length, true, false, false},
    {"continue without a body", "GET /list HTTP/1.1\r\nHost: x\r\nExpect: 100-continue", true, false, false,
     false, none, false, false, false},
    {"continue over 1.0 is ignored", "POST /create HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 5",
     false, false, false, false, length, false, false, false},
    {"other expectation", "GET /list HTTP/1.1\r\nHost: x\r\nExpect: something", true, false, true, false,
     none, true, false, true},
    {"other expectation over 1.0", "GET /list HTTP/1.0\r\nExpect: something", false, false, true, false, none,
     true, false, true},
    {"OPTIONS *", "OPTIONS * HTTP/1.1\r\nHost: x", true, false, false, false, none, false, true, false,
     optionsAllowance},
    {"OPTIONS * with a body", "OPTIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: 10", true, false, false,
     false, length, false, true, false, optionsAllowance},
    {"GET *", "GET * HTTP/1.1\r\nHost: x", true, false, true, false, none, false, true, false},
    {"GET * over 1.0", "GET * HTTP/1.0", false, false, true, false, none, false, true, false},
    {"* wins over an expectation", "GET * HTTP/1.1\r\nHost: x\r\nExpect: something", true, false, true, false,
     none, true, true, false},
    {"HTTP/2 preface", "PRI * HTTP/2.0", true, false, true, false, none, false, true, false},
    {"OPTIONS of a path", "OPTIONS /list HTTP/1.1\r\nHost: x", true, false, false, false, none, false, false,
     false},
};

TEST(ExchangeFacts, FromTheHead) {
  for (const auto& r : rows) {
    // The first CRLF ends the last line and the second is the empty line that ends the head. The
    // string is a named local because the parsed head holds views into it, which must stay valid
    // until the last comparison.
    std::string bytes = r.head + "\r\n\r\n";
    requestHead h;
    // An incomplete parse stops the test here, since facts taken from it would mean nothing; the
    // checks below carry on after a mismatch, so one run reports every differing fact.
    ASSERT_EQ(parseRequestHead(bytes, h), headStatus::complete) << r.name;
    exchangeFacts f = factsOf(h);
    EXPECT_EQ(f.http11, r.http11) << r.name;
    EXPECT_EQ(f.headMethod, r.headMethod) << r.name;
    EXPECT_EQ(f.close, r.close) << r.name;
    EXPECT_EQ(f.keepAlive10, r.keepAlive10) << r.name;
    EXPECT_EQ(f.body, r.body) << r.name;
    EXPECT_EQ(f.noDrop, r.noDrop) << r.name;
    EXPECT_EQ(f.asterisk, r.asterisk) << r.name;
    EXPECT_EQ(f.expectFailed, r.expectFailed) << r.name;
    EXPECT_EQ(f.dropAllowance, r.dropAllowance) << r.name;
  }
}

}  // namespace
}  // namespace pricelist::http
