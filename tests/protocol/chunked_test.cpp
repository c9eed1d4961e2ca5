/*
 * Runs a table of chunked bodies through the decoder and compares the result, the bytes consumed
 * and the payload size. Each body is fed whole, then cut in two at every position, then one byte
 * at a time, and the outcome must be the same each way. That holds the decoder to keeping its
 * whole state between calls, as a body may arrive in pieces of any size. A last test checks that a
 * finished or failed decoder stays so.
 */
#include "protocol/chunked.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pricelist::http {
namespace {

// One body and what the decoder must make of it, whichever way its bytes are cut up.
struct chunkCase {
  const char* what;
  std::string bytes;
  chunkedDecoder::result result;
  std::size_t unread;  // bytes left after the body; checked unless malformed
  // Chunk data counted up to where decoding stopped, without sizes, extensions or trailers. It can
  // be above zero for unfinished and malformed bodies: "5\r\nhel" counts 3, and five bytes
  // followed by a wrong line end still count 5.
  std::uint64_t payload;
};

using chunkResult = chunkedDecoder::result;

// Sizes are hex and must stay below 2^63: 7fffffffffffffff is accepted and waits for data,
// 8000000000000000 is refused at once. The 17-digit size is 2^64, which would wrap to 0 in 64 bits
// and pass for the last chunk. In the row that leaves the next request, the body takes 15 of the
// 31 bytes and 16 stay unread. Sizes a and B give 10 + 11 = 21 payload bytes.
const std::vector<chunkCase> chunkCases = {
    {"one chunk", "5\r\nhello\r\n0\r\n\r\n", chunkResult::done, 0, 5},
    {"two chunks", "5\r\nhello\r\n1\r\n!\r\n0\r\n\r\n", chunkResult::done, 0, 6},
    {"only the last chunk", "0\r\n\r\n", chunkResult::done, 0, 0},
    {"leaves the next request", "5\r\nhello\r\n0\r\n\r\nGET / HTTP/1.1\r\n", chunkResult::done, 16, 5},
    {"hex sizes, both cases", "a\r\n0123456789\r\nB\r\n0123456789A\r\n0\r\n\r\n", chunkResult::done, 0, 21},
    {"leading zeros", "0005\r\nhello\r\n000\r\n\r\n", chunkResult::done, 0, 5},
    {"extensions", "5;a=b;c=\"d e\"\r\nhello\r\n0;last\r\n\r\n", chunkResult::done, 0, 5},
    {"whitespace before an extension", "5 \t;a\r\nhello\r\n0\r\n\r\n", chunkResult::done, 0, 5},
    {"whitespace around extension parts", "5 ; a ;b = c ;d\t=\t\"e\"\r\nhello\r\n0\r\n\r\n",
     chunkResult::done, 0, 5},
    {"quoted value holding ; = and escapes", "5;a=\"x;y=\\\"z\\\\\"\r\nhello\r\n0\r\n\r\n", chunkResult::done,
     0, 5},
    {"extension with high bytes", "5;a=\xc3\xa9\r\nhello\r\n0\r\n\r\n", chunkResult::done, 0, 5},
    {"trailers", "5\r\nhello\r\n0\r\nX-Sum: 1\r\nX-Other:\tv \r\n\r\n", chunkResult::done, 0, 5},
    {"data holding CRLF", "4\r\n\r\n\r\n\r\n0\r\n\r\n", chunkResult::done, 0, 4},
    {"largest size", "7fffffffffffffff\r\n", chunkResult::needMore, 0, 0},
    {"incomplete data", "5\r\nhel", chunkResult::needMore, 0, 3},
    {"incomplete trailers", "0\r\nX: y\r\n", chunkResult::needMore, 0, 0},

    {"no size", "\r\nhello\r\n", chunkResult::malformed, 0, 0},
    {"extension without size", ";a\r\n", chunkResult::malformed, 0, 0},
    {"not hex", "g\r\n", chunkResult::malformed, 0, 0},
    {"signed size", "+5\r\nhello\r\n", chunkResult::malformed, 0, 0},
    {"space before size", " 5\r\nhello\r\n", chunkResult::malformed, 0, 0},
    {"space after size without extension", "5 \r\nhello\r\n", chunkResult::malformed, 0, 0},
    {"0x prefix", "0x5\r\nhello\r\n", chunkResult::malformed, 0, 0},
    {"size of 2^63", "8000000000000000\r\n", chunkResult::malformed, 0, 0},
    {"size beyond 2^64", "10000000000000000\r\n", chunkResult::malformed, 0, 0},
    {"bare CR after size", "5\rhello\r\n", chunkResult::malformed, 0, 0},
    {"control in extension", "5;a\x01\r\nhello\r\n", chunkResult::malformed, 0, 0},
    {"bare CR in extension", "5;a\rb\r\nhello\r\n", chunkResult::malformed, 0, 0},
    {"data longer than its size", "5\r\nhello!\r\n0\r\n\r\n", chunkResult::malformed, 0, 5},
    {"bare CR after data", "5\r\nhello\rX", chunkResult::malformed, 0, 5},
    {"trailer without colon", "0\r\nX\r\n\r\n", chunkResult::malformed, 0, 0},
    {"folded trailer", "0\r\nX: y\r\n z\r\n\r\n", chunkResult::malformed, 0, 0},
    {"control in trailer", "0\r\nX: \x7f\r\n\r\n", chunkResult::malformed, 0, 0},
    {"bare CR ending the trailers", "0\r\n\rX", chunkResult::malformed, 0, 0},
    {"bare CR in a trailer", "0\r\nX: a\rb\r\n\r\n", chunkResult::malformed, 0, 0},

    // Only CRLF ends a framing line: a front end that reads the same bytes
    // that way would find other requests in them than we do.
    {"bare LF after size", "5\nhello\r\n0\r\n\r\n", chunkResult::malformed, 0, 0},
    {"bare LF after an extension", "5;a=b\nhello\r\n0\r\n\r\n", chunkResult::malformed, 0, 0},
    {"bare LF after a quoted value", "5;a=\"b\"\nhello\r\n0\r\n\r\n", chunkResult::malformed, 0, 0},
    {"bare LF after data", "5\r\nhello\n0\r\n\r\n", chunkResult::malformed, 0, 5},
    {"bare LF after the last chunk", "0\n\r\n", chunkResult::malformed, 0, 0},
    {"bare LF after a trailer", "0\r\nX: y\n\r\n", chunkResult::malformed, 0, 0},
    {"bare LF ending the trailers", "0\r\n\n", chunkResult::malformed, 0, 0},
    {"bare LF everywhere", "5\nhello\n0\nX: y\n\n", chunkResult::malformed, 0, 0},
    {"hides a request from a CRLF-only reader", "5;\naaaaa\r\n0\r\n\r\nGET / HTTP/1.1\r\n\r\n",
     chunkResult::malformed, 0, 0},

    // An extension is a name (a token), then an optional value.
    {"no extension name", "5;\r\nhello\r\n0\r\n\r\n", chunkResult::malformed, 0, 0},
    {"no name between two extensions", "5; ;x\r\nhello\r\n0\r\n\r\n", chunkResult::malformed, 0, 0},
    {"no name after the last extension", "0;a;\r\n\r\n", chunkResult::malformed, 0, 0},
    {"value without a name", "5;=b\r\nhello\r\n0\r\n\r\n", chunkResult::malformed, 0, 0},
    {"name that is not a token", "5;a@b\r\nhello\r\n0\r\n\r\n", chunkResult::malformed, 0, 0},
    {"empty value", "5;a=\r\nhello\r\n0\r\n\r\n", chunkResult::malformed, 0, 0},
    {"space inside a value", "5;a=b c\r\nhello\r\n0\r\n\r\n", chunkResult::malformed, 0, 0},
    {"whitespace before the line end", "5;a \r\nhello\r\n0\r\n\r\n", chunkResult::malformed, 0, 0},
    {"text after a quoted value", "5;a=\"b\"c\r\nhello\r\n0\r\n\r\n", chunkResult::malformed, 0, 0},
    {"quoted value left open", "5;a=\"b\r\nhello\r\n0\r\n\r\n", chunkResult::malformed, 0, 0},
    {"escaped control byte", "5;a=\"\\\x01\"\r\nhello\r\n0\r\n\r\n", chunkResult::malformed, 0, 0},
};

// The plain case: a fresh decoder gets all the bytes in one call.
TEST(ChunkedDecoder, DecodesEachBody) {
  for (const auto& c : chunkCases) {
    SCOPED_TRACE(c.what);
    chunkedDecoder decoder;
    std::size_t consumed = 0;
    std::uint64_t payload = 0;
    EXPECT_EQ(decoder.feed(c.bytes, consumed, payload), c.result);
    if (c.result != chunkResult::malformed) {
      EXPECT_EQ(consumed, c.bytes.size() - c.unread);
    }
    // Checked for malformed bodies too, unlike the consumed count.
    EXPECT_EQ(payload, c.payload);
  }
}

// Feeds `parts` one after another, each from where the decoder stopped.
chunkResult feedParts(const std::vector<std::string_view>& parts, std::size_t& consumed,
                      std::uint64_t& payload) {
  // A single decoder takes all the parts, so a cut inside a size, a CRLF, a quoted value or a
  // trailer must be remembered from one call to the next.
  chunkedDecoder decoder;
  chunkResult r = chunkResult::needMore;
  for (auto part : parts) {
    // The decoder adds to both counters rather than setting them, so what one part used is the
    // difference across the call.
    std::size_t before = consumed;
    r = decoder.feed(part, consumed, payload);
    // Done and malformed are final, so later parts are not fed. Their bytes count as unread.
    if (r != chunkResult::needMore) break;
    // The next part is fed from its start, so a decoder that asked for more but left bytes behind
    // would lose them.
    EXPECT_EQ(consumed - before, part.size()) << "needMore left bytes unread";
  }
  return r;
}

// Catches state that is lost at a boundary, which feeding whole bodies cannot show.
TEST(ChunkedDecoder, EverySplitGivesTheSameResult) {
  for (const auto& c : chunkCases) {
    SCOPED_TRACE(c.what);
    std::string_view all = c.bytes;
    // Both ends are included, so one of the two parts is empty at k = 0 and at k = size. A 6-byte
    // body gives 7 splits. An empty part must change nothing and leave the decoder asking for
    // more.
    for (std::size_t k = 0; k <= all.size(); ++k) {
      std::size_t consumed = 0;
      std::uint64_t payload = 0;
      EXPECT_EQ(feedParts({all.substr(0, k), all.substr(k)}, consumed, payload), c.result)
          << "split at " << k;
      if (c.result != chunkResult::malformed) {
        // The total is the same wherever the cut falls. With the 31-byte row cut at 20, the first
        // part ends the body after 15 bytes and the second is never fed; cut at 10, the parts use
        // 10 and 5.
        EXPECT_EQ(consumed, c.bytes.size() - c.unread) << "split at " << k;
      }
      EXPECT_EQ(payload, c.payload) << "split at " << k;
    }
    std::vector<std::string_view> bytes;
    // Here every boundary occurs in one run, so state has to survive many calls in a row and not
    // just one.
    for (std::size_t k = 0; k < all.size(); ++k) bytes.push_back(all.substr(k, 1));
    std::size_t consumed = 0;
    std::uint64_t payload = 0;
    EXPECT_EQ(feedParts(bytes, consumed, payload), c.result) << "byte at a time";
    if (c.result != chunkResult::malformed) {
      EXPECT_EQ(consumed, c.bytes.size() - c.unread) << "byte at a time";
    }
    EXPECT_EQ(payload, c.payload) << "byte at a time";
  }
}

// Neither end state can be left by feeding more bytes; another body needs a new decoder.
TEST(ChunkedDecoder, StaysFinishedOrFailed) {
  chunkedDecoder decoder;
  std::size_t consumed = 0;
  std::uint64_t payload = 0;
  ASSERT_EQ(decoder.feed("0\r\n\r\n", consumed, payload), chunkResult::done);
  // The bytes would be a valid chunk, but they come after the end of the body, so they are left
  // alone.
  EXPECT_EQ(decoder.feed("5\r\nhello\r\n", consumed, payload), chunkResult::done);
  // Still the length of the first input: the second call added nothing.
  EXPECT_EQ(consumed, 5u);

  chunkedDecoder broken;
  // The counters carry on from the first decoder, which does no harm as only the results are
  // compared from here on.
  ASSERT_EQ(broken.feed("x", consumed, payload), chunkResult::malformed);
  // A complete, valid body cannot revive a failed decoder. Otherwise a caller could pick up again
  // in the middle of bytes whose framing is already lost.
  EXPECT_EQ(broken.feed("0\r\n\r\n", consumed, payload), chunkResult::malformed);
}

}  // namespace
}  // namespace pricelist::http
