/*
 * Checks how the head of a request is found in a growing buffer and then read into its parts.
 * findHeadEnd returns the head's length, or 0 while the end has not arrived, and keeps its
 * progress in a counter that the caller holds between calls. parseWhole hands exactly that many
 * bytes to parseRequestHead, which answers with a status and fills a requestHead that can be used
 * again for the next head. Tables hold the short cases; separate tests cover progress, reuse of
 * the head and the size limit.
 */
#include "protocol/request_head.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pricelist::http {
namespace {

using namespace std::string_literals;

// Makes failure messages readable. The switch has no default, so a compiler can warn when a new
// status is not listed here; a value outside the cases falls through to "?".
const char* statusName(headStatus s) {
  switch (s) {
    case headStatus::complete: return "complete";
    case headStatus::tooLarge: return "tooLarge";
    case headStatus::badTransferCoding: return "badTransferCoding";
    case headStatus::badVersion: return "badVersion";
    case headStatus::missingHost: return "missingHost";
    case headStatus::malformedHost: return "malformedHost";
    case headStatus::badHeaderName: return "badHeaderName";
    case headStatus::badHeaderValue: return "badHeaderValue";
    case headStatus::malformed: return "malformed";
  }
  return "?";
}

// Measures the head with findHeadEnd, then parses exactly those bytes, as the
// connection does.
headStatus parseWhole(std::string_view bytes, requestHead& head) {
  std::size_t scanned = 0;
  std::size_t length = findHeadEnd(bytes, scanned);
  // Each case given to this helper must hold a complete head. ADD_FAILURE marks the test as failed
  // even when the row expects malformed, so the value returned here cannot hide a missing end.
  if (length == 0) {
    ADD_FAILURE() << "no head end found in: " << testing::PrintToString(std::string(bytes));
    return headStatus::malformed;
  }
  // Bytes after the head are cut off, so the parser does not see a body or a second request.
  return parseRequestHead(bytes.substr(0, length), head);
}

// ---------------------------------------------------------------- findHeadEnd

struct endCase {
  std::string bytes;
  std::size_t length;  // 0: no end yet
};

// Lengths count everything up to and including the empty line. The first case is 16 bytes of
// request line, 9 of Host and 2 of empty line, 27 in all. In the pipelined case the 4 leading
// bytes count too, 4 + 16 + 2 = 22, and the second request is left alone. An empty line is "\n" or
// "\r\n"; it ends the head only after some other line has been seen.
const std::vector<endCase> endCases = {
    {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", 27},
    {"GET / HTTP/1.1\nHost: a\n\n", 24},
    {"GET / HTTP/1.1\nHost: a\n\r\n", 25},
    {"GET / HTTP/1.1\r\nHost: a\r\n\n", 26},
    {"GET / HTTP/1.1\r\n\r\n", 18},
    {"\r\n\nGET / HTTP/1.1\r\n\r\n", 21},  // leading empty lines belong to the head
    {"\r\n\r\nGET / HTTP/1.1\r\n\r\nGET /next HTTP/1.1\r\n\r\n", 22},  // pipelined
    {"GET / HTTP/1.1\r\r\n\r\n", 19},                                  // "\r\r" is not an empty line
    {"\r\r\n\r\n", 5},                                                 // nor at the start
    {"\rX\r\n\r\n", 6},
    {"GET / HTTP/1.1\r\nX: \r\n\r\n", 23},
    {"\r\n\r\n\n", 0},  // only leading empty lines
    {"GET / HTTP/1.1\r\nHost: a\r\n\r", 0},
    {"GET / HTTP/1.1\r\nHost: a\r\n", 0},
    {"GET / HTTP/1.1\r\n\rX\r\n", 0},  // "\rX" is a line, not an end
    {"", 0},
};

TEST(RequestHeadEnd, FindsTheEndOfEachHead) {
  for (const auto& c : endCases) {
    std::size_t scanned = 0;
    EXPECT_EQ(findHeadEnd(c.bytes, scanned), c.length) << testing::PrintToString(c.bytes);
  }
}

TEST(RequestHeadEnd, ByteAtATimeGivesTheSameEndAndNeverLooksBack) {
  for (const auto& c : endCases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    std::size_t scanned = 0;
    std::size_t found = 0;
    // Each round shows the buffer with one byte more, while scanned carries over from the round
    // before. The loop stops at the first end found, so the bytes of a pipelined second request
    // are not fed in.
    for (std::size_t k = 1; k <= c.bytes.size() && found == 0; ++k) {
      found = findHeadEnd(std::string_view(c.bytes).substr(0, k), scanned);
      if (found == 0) {
        // Progress is kept: at most the one pending CR is looked at again.
        EXPECT_GE(scanned + 1, k) << "after " << k << " bytes";
      } else {
        // The end must be reported with the very byte that completes it: in the 27-byte case, 26
        // bytes still give 0.
        EXPECT_EQ(k, c.length) << "ended early";
      }
    }
    // Covers the cases without an end, where the loop runs out and found stays 0. For the empty
    // string the loop body does not run at all.
    EXPECT_EQ(found, c.length);
  }
}

TEST(RequestHeadEnd, EveryTwoPartSplitGivesTheSameEnd) {
  for (const auto& c : endCases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    // Both ends are included: with k at 0 the first call sees nothing, and with k at the full size
    // it sees everything.
    for (std::size_t k = 0; k <= c.bytes.size(); ++k) {
      std::size_t scanned = 0;
      std::size_t first = findHeadEnd(std::string_view(c.bytes).substr(0, k), scanned);
      if (first != 0) {
        EXPECT_EQ(first, c.length) << "split at " << k;
        // The end was already in the first part. A second call would start on a new head, so this
        // split is done.
        continue;
      }
      // The second call gets the whole buffer again, not just the new part, and scanned says where
      // to go on. The length returned therefore counts from the start of the buffer.
      EXPECT_EQ(findHeadEnd(c.bytes, scanned), c.length) << "split at " << k;
    }
  }
}

TEST(RequestHeadEnd, DoesNotScanBytesAgain) {
  std::string bytes = "GET /aaaaaaaa HTTP/1.1\r\nHost: a\r\n";
  std::size_t scanned = 0;
  ASSERT_EQ(findHeadEnd(bytes, scanned), 0u);
  // Bytes already scanned are not read again: an end planted among them is
  // not seen, only the one that arrives next.
  bytes.replace(5, 2, "\n\n");
  // The planted line feeds replace two letters of the target, so no offset moves. A scan from the
  // start would report an end after 7 bytes; going on from scanned gives the full 24 + 9 + 2 = 35.
  bytes += "\r\n";
  EXPECT_EQ(findHeadEnd(bytes, scanned), bytes.size());
}

TEST(RequestHeadEnd, ResetsProgressForTheNextHead) {
  std::string two = "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n";
  std::size_t scanned = 0;
  std::size_t first = findHeadEnd(two, scanned);
  ASSERT_EQ(first, 19u);
  // The caller drops the first 19 bytes and passes the same counter without clearing it. It must
  // be 0 again after a find, because offsets now count from the second head; a leftover 19 would
  // skip all of it.
  EXPECT_EQ(findHeadEnd(std::string_view(two).substr(first), scanned), 19u);
}

// ----------------------------------------------------------- parse: statuses

struct statusCase {
  const char* what;
  // A std::string and not a char pointer, because one case holds a NUL byte: its literal has the s
  // suffix, which keeps the bytes after the NUL.
  std::string bytes;
  headStatus status;
};

// Some cases break two rules to fix which one is reported. A stray CR wins over a bad name or
// value on the same line: "X: \x01" alone is badHeaderValue, but with an extra CR at its end it is
// malformed. A Host that is malformed elsewhere is accepted in the HTTP/2 preface. Two literals
// are split after \x7f and \x1f because a hex escape takes in all hex digits that follow, so the
// digits of the value would become part of it.
const std::vector<statusCase> statusCases = {
    {"plain", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", headStatus::complete},
    {"leading empty lines", "\r\n\nGET / HTTP/1.1\r\nHost: a\r\n\r\n", headStatus::complete},
    {"bare LF line ends", "GET / HTTP/1.1\nHost: a\n\n", headStatus::complete},
    {"mixed line ends", "GET / HTTP/1.1\nHost: a\r\n\n", headStatus::complete},
    {"HTTP/1.0 needs no Host", "GET / HTTP/1.0\r\n\r\n", headStatus::complete},
    {"HTTP/1.9", "GET / HTTP/1.9\r\nHost: a\r\n\r\n", headStatus::complete},
    {"CONNECT needs no Host", "CONNECT example.com:443 HTTP/1.1\r\n\r\n", headStatus::complete},
    {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\n", headStatus::complete},
    {"empty Host", "GET / HTTP/1.1\r\nHost:\r\n\r\n", headStatus::complete},
    {"Host with every allowed byte", "GET / HTTP/1.1\r\nHost: aZ09!$%&'()*+,-.:;=[]_~\r\n\r\n",
     headStatus::complete},
    {"value with HTAB and high bytes", "GET / HTTP/1.1\r\nHost: a\r\nX: a\tb\xc3\xa9\xff\r\n\r\n",
     headStatus::complete},
    {"long value with HTAB and high bytes",
     "GET / HTTP/1.1\r\nHost: a\r\nX: 0123456789abcdef\t\x80\xff\xc3\xa9\x7e 0123456789abcdef\r\n\r\n",
     headStatus::complete},
    {"empty value", "GET / HTTP/1.1\r\nHost: a\r\nX:\r\n\r\n", headStatus::complete},
    {"target not examined", "GET \x01?#\x80 HTTP/1.1\r\nHost: a\r\n\r\n", headStatus::complete},

    {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: a\r\n\r\n", headStatus::badVersion},
    {"HTTP/0.9", "GET / HTTP/0.9\r\n\r\n", headStatus::badVersion},
    {"HTTP/3.0", "GET / HTTP/3.0\r\nHost: a\r\n\r\n", headStatus::badVersion},
    {"PRI with a path", "PRI / HTTP/2.0\r\n\r\n", headStatus::badVersion},
    {"PRI over HTTP/2.1", "PRI * HTTP/2.1\r\n\r\n", headStatus::badVersion},
    {"lower-case pri", "pri * HTTP/2.0\r\n\r\n", headStatus::badVersion},

    {"no version", "GET /\r\n\r\n", headStatus::malformed},
    {"only a method", "GET\r\n\r\n", headStatus::malformed},
    {"two spaces", "GET  / HTTP/1.1\r\nHost: a\r\n\r\n", headStatus::malformed},
    {"space inside target", "GET /a b HTTP/1.1\r\nHost: a\r\n\r\n", headStatus::malformed},
    {"trailing space", "GET / HTTP/1.1 \r\nHost: a\r\n\r\n", headStatus::malformed},
    {"trailing garbage", "GET / HTTP/1.1x\r\nHost: a\r\n\r\n", headStatus::malformed},
    {"lower-case version", "GET / http/1.1\r\nHost: a\r\n\r\n", headStatus::malformed},
    {"one version digit", "GET / HTTP/1\r\nHost: a\r\n\r\n", headStatus::malformed},
    {"two minor digits", "GET / HTTP/1.10\r\nHost: a\r\n\r\n", headStatus::malformed},
    {"empty method", " / HTTP/1.1\r\nHost: a\r\n\r\n", headStatus::malformed},
    {"method not a token", "G(T / HTTP/1.1\r\nHost: a\r\n\r\n", headStatus::malformed},
    {"no target", "GET HTTP/1.1\r\nHost: a\r\n\r\n", headStatus::malformed},
    {"tab separator", "GET\t/ HTTP/1.1\r\nHost: a\r\n\r\n", headStatus::malformed},

    {"obs-fold", "GET / HTTP/1.1\r\nHost: a\r\nX: a\r\n b\r\n\r\n", headStatus::malformed},
    {"obs-fold with tab", "GET / HTTP/1.1\r\nHost: a\r\nX: a\r\n\tb\r\n\r\n", headStatus::malformed},
    {"space before first field", "GET / HTTP/1.1\r\n Host: a\r\n\r\n", headStatus::malformed},
    {"bare CR leading", "\rGET / HTTP/1.1\r\nHost: a\r\n\r\n", headStatus::malformed},
    {"bare CR in request line", "GET /\r HTTP/1.1\r\nHost: a\r\n\r\n", headStatus::malformed},
    {"bare CR at request line end", "GET / HTTP/1.1\r\r\nHost: a\r\n\r\n", headStatus::malformed},
    {"bare CR in name", "GET / HTTP/1.1\r\nHo\rst: a\r\n\r\n", headStatus::malformed},
    {"bare CR in value", "GET / HTTP/1.1\r\nHost: a\rb\r\n\r\n", headStatus::malformed},
    {"bare CR at value end", "GET / HTTP/1.1\r\nHost: a\r\r\n\r\n", headStatus::malformed},
    {"bare CR after a bad value byte", "GET / HTTP/1.1\r\nX: \x01\r\r\n\r\n", headStatus::malformed},
    {"bare CR after a bad name", "GET / HTTP/1.1\r\nX Y\r: a\r\n\r\n", headStatus::malformed},

    {"space before colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", headStatus::badHeaderName},
    {"tab before colon", "GET / HTTP/1.1\r\nHost\t: a\r\n\r\n", headStatus::badHeaderName},
    {"no colon", "GET / HTTP/1.1\r\nHost: a\r\nNoColon\r\n\r\n", headStatus::badHeaderName},
    {"empty name", "GET / HTTP/1.1\r\nHost: a\r\n: x\r\n\r\n", headStatus::badHeaderName},
    {"space in name", "GET / HTTP/1.1\r\nHost: a\r\nX Y: z\r\n\r\n", headStatus::badHeaderName},
    {"high byte in name", "GET / HTTP/1.1\r\nHost: a\r\nX\xc3\xa9: z\r\n\r\n", headStatus::badHeaderName},
    {"separator in name", "GET / HTTP/1.1\r\nHost: a\r\nX/Y: z\r\n\r\n", headStatus::badHeaderName},

    {"control in value", "GET / HTTP/1.1\r\nHost: a\r\nX: a\x01z\r\n\r\n", headStatus::badHeaderValue},
    {"DEL in value", "GET / HTTP/1.1\r\nHost: a\r\nX: a\x7fz\r\n\r\n", headStatus::badHeaderValue},
    {"NUL in value", "GET / HTTP/1.1\r\nHost: a\r\nX: a\0z\r\n\r\n"s, headStatus::badHeaderValue},
    {"DEL in a long value",
     "GET / HTTP/1.1\r\nHost: a\r\nX: 0123456789abcdef\x7f"
     "0123456789\r\n\r\n",
     headStatus::badHeaderValue},
    {"control in a long value",
     "GET / HTTP/1.1\r\nHost: a\r\nX: 0123456789abcdef\x1f"
     "0123456789\r\n\r\n",
     headStatus::badHeaderValue},

    {"no Host", "GET / HTTP/1.1\r\nX: a\r\n\r\n", headStatus::missingHost},
    {"lower-case connect is not CONNECT", "connect a:1 HTTP/1.1\r\n\r\n", headStatus::missingHost},
    {"two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nhost: a\r\n\r\n", headStatus::malformed},
    {"two Hosts over HTTP/1.0", "GET / HTTP/1.0\r\nHost: a\r\nHOST: b\r\n\r\n", headStatus::malformed},
    {"space in Host", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", headStatus::malformedHost},
    {"at sign in Host", "GET / HTTP/1.1\r\nHost: u@a\r\n\r\n", headStatus::malformedHost},
    {"slash in Host", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", headStatus::malformedHost},
    {"high byte in Host", "GET / HTTP/1.1\r\nHost: \xc3\xa9\r\n\r\n", headStatus::malformedHost},
    {"malformed Host over HTTP/1.0", "GET / HTTP/1.0\r\nHost: a\"b\r\n\r\n", headStatus::malformedHost},
    {"malformed Host in the preface", "PRI * HTTP/2.0\r\nHost: a b\r\n\r\n", headStatus::complete},

    {"gzip", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", headStatus::badTransferCoding},
    {"gzip, chunked", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
     headStatus::badTransferCoding},
    {"chunked twice in one field",
     "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, chunked\r\n\r\n",
     headStatus::badTransferCoding},
    {"chunked twice in two fields",
     "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
     headStatus::badTransferCoding},
    {"identity", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: identity\r\n\r\n",
     headStatus::badTransferCoding},
    {"empty coding", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding:\r\n\r\n",
     headStatus::badTransferCoding},
    {"chunked with a parameter", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked;q=1\r\n\r\n",
     headStatus::badTransferCoding},
    {"TE and CL", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n",
     headStatus::malformed},
    {"CL and TE", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
     headStatus::malformed},

    {"two different lengths", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
     headStatus::malformed},
    {"two different lengths in one field", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5, 6\r\n\r\n",
     headStatus::malformed},
    {"empty length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length:\r\n\r\n", headStatus::malformed},
    {"empty length element", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5,\r\n\r\n",
     headStatus::malformed},
    {"negative length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n", headStatus::malformed},
    {"signed length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: +1\r\n\r\n", headStatus::malformed},
    {"hex length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 0x5\r\n\r\n", headStatus::malformed},
    {"space inside length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5 5\r\n\r\n",
     headStatus::malformed},
    {"length of 2^63", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 9223372036854775808\r\n\r\n",
     headStatus::malformed},
    {"length beyond 2^64", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 99999999999999999999999\r\n\r\n",
     headStatus::malformed},

    // Order: request line, then each field line in order, then Host, TE, CL.
    {"version before field lines", "GET / HTTP/2.0\r\nX Y: z\r\n\r\n", headStatus::badVersion},
    {"method before version", "G(T / HTTP/2.0\r\n\r\n", headStatus::malformed},
    {"version before target", "GET /a b HTTP/2.0\r\n\r\n", headStatus::badVersion},
    {"first bad field wins", "GET / HTTP/1.1\r\nX Y: z\r\nA: \x01\r\n\r\n", headStatus::badHeaderName},
    {"first bad field wins again", "GET / HTTP/1.1\r\nA: \x01\r\nX Y: z\r\n\r\n", headStatus::badHeaderValue},
    {"field lines before Host", "GET / HTTP/1.1\r\nX: \x01\r\n\r\n", headStatus::badHeaderValue},
    {"Host before TE", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", headStatus::missingHost},
    {"TE before CL", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\nContent-Length: x\r\n\r\n",
     headStatus::badTransferCoding},
};

TEST(RequestHeadParse, AnswersEachHeadWithItsStatus) {
  // One head serves all rows, also after a parse that was refused, so a row may not depend on what
  // an earlier one left behind. That matters for facts that are judged together, such as chunked
  // and the content length.
  requestHead head;
  for (const auto& c : statusCases) {
    headStatus got = parseWhole(c.bytes, head);
    EXPECT_EQ(got, c.status) << c.what << ": got " << statusName(got) << ", want " << statusName(c.status);
  }
}

// ------------------------------------------------------------- parse: facts

TEST(RequestHeadParse, ReadsTheRequestLineAndFields) {
  requestHead head;
  ASSERT_EQ(parseWhole("\r\nPOST /price?item=socks HTTP/1.0\r\nhost:  127.0.0.1:8000 \t\r\nX-Empty:\r\n"
                       "X-Tab:\tv\t\r\n\r\n",
                       head),
            headStatus::complete);
  EXPECT_EQ(head.method, "POST");
  EXPECT_EQ(head.target, "/price?item=socks");
  EXPECT_EQ(head.major, 1);
  EXPECT_EQ(head.minor, 0);
  EXPECT_FALSE(head.atLeast11());
  // An ASSERT, because the lines below index into the fields and must not run when there are
  // fewer.
  ASSERT_EQ(head.fields.size(), 3u);
  // Names are kept as they were sent, here in lower case, so code that looks one up has to ignore
  // case.
  EXPECT_EQ(head.fields[0].name, "host");
  EXPECT_EQ(head.fields[0].value, "127.0.0.1:8000");
  EXPECT_EQ(head.fields[1].name, "X-Empty");
  EXPECT_EQ(head.fields[1].value, "");
  EXPECT_EQ(head.fields[2].value, "v");
  EXPECT_FALSE(head.chunked);
  // No Content-Length is different from a length of 0, which factCases expects as a value.
  EXPECT_FALSE(head.contentLength.has_value());
}

TEST(RequestHeadParse, ReadsThePrefaceAsARequest) {
  requestHead head;
  // The head ends at the first empty line, after 16 + 2 = 18 bytes. The "SM" part of the preface
  // is not in the head, so a caller has to deal with it separately.
  ASSERT_EQ(parseWhole("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", head), headStatus::complete);
  EXPECT_TRUE(head.http2Preface());
  // A status of complete does not promise HTTP/1.x. Callers have to ask http2Preface() before they
  // treat the head as an ordinary request.
  EXPECT_EQ(head.major, 2);
  EXPECT_TRUE(head.fields.empty());
}

struct factCase {
  const char* what;
  std::string fields;  // field lines between "POST / HTTP/1.1\r\nHost: a\r\n" and the final CRLF
  bool chunked;
  std::optional<std::uint64_t> length;
  // This and keepAlive are independent: both are true when the Connection fields name both, and
  // the parser leaves the choice to its caller.
  bool close;
  bool keepAlive;
  bool expectContinue;
  // True for an Expect field that is anything but a lone 100-continue in any case. An empty value
  // and "100-continue, x" both count as other, and expectContinue then stays false.
  bool expectOther;
};

// List values are split at commas and compared as whole elements without regard to case, so
// "closed" is not close. Repeated fields are read as one list. Equal lengths collapse into one, so
// "5 ,5" gives 5, while "5, 6" is malformed in statusCases. 9223372036854775807, which is 2^63 -
// 1, is the largest length taken; one more is refused there.
const std::vector<factCase> factCases = {
    {"nothing", "", false, std::nullopt, false, false, false, false},
    {"chunked", "Transfer-Encoding: chunked\r\n", true, std::nullopt, false, false, false, false},
    {"Chunked, any case, OWS", "transfer-encoding:  ChUnKeD \r\n", true, std::nullopt, false, false, false,
     false},
    {"chunked and an empty element", "Transfer-Encoding: , chunked,\r\n", true, std::nullopt, false, false,
     false, false},
    {"length", "Content-Length: 42\r\n", false, 42, false, false, false, false},
    {"zero length", "Content-Length: 0\r\n", false, 0, false, false, false, false},
    {"leading zeros", "Content-Length: 007\r\n", false, 7, false, false, false, false},
    {"largest length", "Content-Length: 9223372036854775807\r\n", false, 9223372036854775807u, false, false,
     false, false},
    {"equal lengths in one field", "Content-Length: 5 ,5\r\n", false, 5, false, false, false, false},
    {"equal lengths in two fields", "Content-Length: 5\r\ncontent-length: 5\r\n", false, 5, false, false,
     false, false},
    {"close", "Connection: close\r\n", false, std::nullopt, true, false, false, false},
    {"close among others", "Connection: foo, CLOSE ,bar\r\n", false, std::nullopt, true, false, false, false},
    {"keep-alive", "connection: Keep-Alive\r\n", false, std::nullopt, false, true, false, false},
    {"both across fields", "Connection: keep-alive\r\nConnection: upgrade, close\r\n", false, std::nullopt,
     true, true, false, false},
    {"close as part of a token", "Connection: closed, keep-alive2\r\n", false, std::nullopt, false, false,
     false, false},
    {"100-continue", "Expect: 100-continue\r\n", false, std::nullopt, false, false, true, false},
    {"100-Continue", "expect: 100-Continue\r\n", false, std::nullopt, false, false, true, false},
    {"other expectation", "Expect: 200-ok\r\n", false, std::nullopt, false, false, false, true},
    {"empty expectation", "Expect:\r\n", false, std::nullopt, false, false, false, true},
    {"100-continue in a list", "Expect: 100-continue, x\r\n", false, std::nullopt, false, false, false, true},
};

TEST(RequestHeadParse, DerivesFramingAndConnectionFacts) {
  requestHead head;
  for (const auto& c : factCases) {
    SCOPED_TRACE(c.what);
    std::string bytes = "POST / HTTP/1.1\r\nHost: a\r\n" + c.fields + "\r\n";
    // The facts mean something only for a complete head, so a refused one ends the test here.
    ASSERT_EQ(parseWhole(bytes, head), headStatus::complete);
    EXPECT_EQ(head.chunked, c.chunked);
    // Compares optionals, so an absent length and a length of 0 do not match.
    EXPECT_EQ(head.contentLength, c.length);
    EXPECT_EQ(head.connectionClose, c.close);
    EXPECT_EQ(head.connectionKeepAlive, c.keepAlive);
    EXPECT_EQ(head.expectContinue, c.expectContinue);
    EXPECT_EQ(head.expectOther, c.expectOther);
  }
}

TEST(RequestHeadParse, ReusesTheHeadWithoutCarryingFactsOver) {
  requestHead head;
  // Seven fields make the list larger than the next head needs, and the last three set facts that
  // the second head does not mention: close, a length and an unknown expectation.
  ASSERT_EQ(parseWhole("POST / HTTP/1.1\r\nHost: a\r\nA: 1\r\nB: 2\r\nC: 3\r\nConnection: close\r\n"
                       "Content-Length: 3\r\nExpect: x\r\n\r\n",
                       head),
            headStatus::complete);
  const headerField* storage = head.fields.data();
  ASSERT_EQ(parseWhole("GET / HTTP/1.0\r\nX: y\r\n\r\n", head), headStatus::complete);
  // Emptying a vector keeps its storage, and one field fits where seven did. The same address
  // shows that the list was not allocated anew.
  EXPECT_EQ(head.fields.data(), storage) << "the fields' storage was not reused";
  ASSERT_EQ(head.fields.size(), 1u);
  EXPECT_EQ(head.minor, 0);
  EXPECT_FALSE(head.connectionClose);
  EXPECT_FALSE(head.contentLength.has_value());
  EXPECT_FALSE(head.expectOther);
}

// ------------------------------------------------------------ parse: limits

// A head whose request line and fields hold `counted` bytes: one long target.
std::string headOfSize(std::size_t counted, std::string_view leading = "",
                       std::string_view finalLine = "\r\n") {
  std::string prefix = std::string(leading) + "GET /";
  std::string suffix = " HTTP/1.1\r\nHost: a\r\n";
  std::string bytes = prefix;
  // The letters fill whatever the fixed text leaves. The prefix has 5 bytes and the suffix 11 + 9
  // = 20, so a size of 100 gets 75 letters. counted must be at least the length of both, since the
  // subtraction is unsigned and would wrap. The leading text is part of the prefix and so takes
  // letters away; the final line comes on top.
  bytes.append(counted - prefix.size() - suffix.size(), 'a');
  bytes += suffix;
  bytes += finalLine;
  return bytes;
}

TEST(RequestHeadParse, AcceptsExactlyTheLimit) {
  requestHead head;
  // The buffer itself is maxHeadBytes + 2 bytes long here, as the closing "\r\n" is extra. The
  // next line tests the other side of the limit with one letter more.
  EXPECT_EQ(parseWhole(headOfSize(maxHeadBytes), head), headStatus::complete);
  EXPECT_EQ(parseWhole(headOfSize(maxHeadBytes + 1), head), headStatus::tooLarge);
  // The final empty line is not counted, whatever its form.
  EXPECT_EQ(parseWhole(headOfSize(maxHeadBytes, "", "\n"), head), headStatus::complete);
  EXPECT_EQ(parseWhole(headOfSize(maxHeadBytes + 1, "", "\n"), head), headStatus::tooLarge);
  // Leading empty lines are counted.
  EXPECT_EQ(parseWhole(headOfSize(maxHeadBytes, "\r\n"), head), headStatus::complete);
  // The leading "\r\n" takes the place of two letters, so the total is still just one byte over.
  EXPECT_EQ(parseWhole(headOfSize(maxHeadBytes + 1, "\r\n"), head), headStatus::tooLarge);
  // The limit comes before anything else is looked at.
  std::string bad = headOfSize(maxHeadBytes + 1);
  // Three bytes replace three, so the size stays one over. Alone, this method would give
  // malformed; tooLarge shows that the size is checked first.
  bad.replace(0, 3, "G(T");
  EXPECT_EQ(parseWhole(bad, head), headStatus::tooLarge);
}

TEST(RequestHeadParse, TellsWhenAnUnfinishedHeadCannotFit) {
  // A full-size head still waiting for the "\n" of its final line can fit...
  std::string waiting = headOfSize(maxHeadBytes);
  // Drops the last "\n", which leaves maxHeadBytes + 1 bytes ending in a CR. That CR may belong to
  // the uncounted final line, so this size must not be refused yet. With another byte and still no
  // end, the counted part is over the limit whatever comes next.
  waiting.pop_back();
  std::size_t scanned = 0;
  ASSERT_EQ(findHeadEnd(waiting, scanned), 0u);
  EXPECT_FALSE(headCannotFit(waiting.size()));
  // ...one byte more cannot.
  EXPECT_TRUE(headCannotFit(waiting.size() + 1));
  // Delivers the missing byte and shows that waiting was right: the finished head is exactly at
  // the limit and is accepted.
  waiting += '\n';
  requestHead head;
  EXPECT_EQ(parseWhole(waiting, head), headStatus::complete);
}

}  // namespace
}  // namespace pricelist::http
