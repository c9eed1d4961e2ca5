// The bytes of an answer's framing, straight from the pure functions: no
// event loop, no connection. One row per rule that shapes the header block.

#include "protocol/framing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pricelist::http {
namespace {

// Fixed, so that the expected blocks can be compared byte for byte. As a constant at namespace
// scope, a view of it stays valid for the whole run.
constexpr std::string_view date = "Sun, 06 Nov 1994 08:49:37 GMT";

// One call of appendHeaderBlock with what it must give. The fields stand apart from the input and
// the test joins the two just before the call. Rows are filled by position, so the order of the
// members matters.
struct row {
  const char* name;
  headerBlockInput in;
  std::vector<headerFieldValue> fields;
  std::string block;
  headerBlockOutcome out;
};

// Sets what the rows share; the rest stays as a fresh headerBlockInput has it, and the rows count
// on flags such as keepAlive10 being off. With whole true, firstPiece is the entire body and can
// be counted: "$5.00\n" gives Content-Length: 6. With whole false the length is unknown, and no
// row expects one.
headerBlockInput input(int status, bool http11, std::string_view firstPiece, bool whole = true) {
  headerBlockInput in;
  in.status = status;
  in.http11 = http11;
  in.firstPiece = firstPiece;
  in.whole = whole;
  in.date = date;
  return in;
}

// Takes the input by value, so the change is made to a copy and the result can stand inside a
// row's initializer. The function pointer accepts only lambdas that capture nothing.
headerBlockInput with(headerBlockInput in, void (*change)(headerBlockInput&)) {
  change(in);
  return in;
}

// Objects in one source file are initialised in the order they are defined. The table below joins
// these strings into its blocks, so they have to stay above it.
const std::string dateLine = "Date: " + std::string(date) + "\r\n";
const std::string plain = "Content-Type: text/plain; charset=utf-8\r\n";
const std::string html = "Content-Type: text/html; charset=utf-8\r\n";

// outcome: close, chunked, sendBody
const row rows[] = {
    {"1.1 short body: length and sniffed type",
     input(200, true, "$5.00\n"),
     {},
     "HTTP/1.1 200 OK\r\n" + dateLine + "Content-Length: 6\r\n" + plain + "\r\n",
     {false, false, true}},
    {"1.0 short body without keep-alive closes, saying nothing",
     input(200, false, "$5.00\n"),
     {},
     "HTTP/1.0 200 OK\r\n" + dateLine + "Content-Length: 6\r\n" + plain + "\r\n",
     {true, false, true}},
    {"1.0 keep-alive with a known length",
     with(input(200, false, "$5.00\n"), [](headerBlockInput& in) { in.keepAlive10 = true; }),
     {},
     "HTTP/1.0 200 OK\r\n" + dateLine + "Content-Length: 6\r\n" + plain + "Connection: keep-alive\r\n\r\n",
     {false, false, true}},
    {"1.0 keep-alive with an unknown length closes",
     with(input(200, false, "<h1>x", false), [](headerBlockInput& in) { in.keepAlive10 = true; }),
     {},
     "HTTP/1.0 200 OK\r\n" + dateLine + html + "\r\n",
     {true, false, true}},
    {"1.1 long body is chunked",
     input(200, true, "\n<h1>Items</h1>", false),
     {},
     "HTTP/1.1 200 OK\r\n" + dateLine + html + "Transfer-Encoding: chunked\r\n\r\n",
     {false, true, true}},
    {"empty body: length 0, no type",
     input(200, true, ""),
     {},
     "HTTP/1.1 200 OK\r\n" + dateLine + "Content-Length: 0\r\n\r\n",
     {false, false, true}},
    {"HEAD with a body: its length and type, no body sent",
     with(input(200, true, "$5.00\n"), [](headerBlockInput& in) { in.headMethod = true; }),
     {},
     "HTTP/1.1 200 OK\r\n" + dateLine + "Content-Length: 6\r\n" + plain + "\r\n",
     {false, false, false}},
    {"HEAD whose handler wrote nothing: no length",
     with(input(200, true, ""), [](headerBlockInput& in) { in.headMethod = true; }),
     {},
     "HTTP/1.1 200 OK\r\n" + dateLine + "\r\n",
     {false, false, false}},
    {"HEAD of a long body: neither length nor chunking",
     with(input(200, true, "\n<h1>Items</h1>", false), [](headerBlockInput& in) { in.headMethod = true; }),
     {},
     "HTTP/1.1 200 OK\r\n" + dateLine + html + "\r\n",
     {false, false, false}},
    {"1.0 keep-alive HEAD of a long body stays open",
     with(input(200, false, "\n<h1>Items</h1>", false),
          [](headerBlockInput& in) {
            // A HEAD answer ends with its header block, so the unknown length does no harm and the
            // connection can stay open. Without headMethod an unknown length has to close, as an
            // earlier row shows.
            in.headMethod = true;
            in.keepAlive10 = true;
          }),
     {},
     "HTTP/1.0 200 OK\r\n" + dateLine + html + "Connection: keep-alive\r\n\r\n",
     {false, false, false}},
    {"204 has no body, length or type",
     input(204, true, "ignored"),
     {},
     "HTTP/1.1 204 No Content\r\n" + dateLine + "\r\n",
     {false, false, false}},
    {"304 is never chunked",
     input(304, true, "x", false),
     {},
     "HTTP/1.1 304 Not Modified\r\n" + dateLine + "\r\n",
     {false, false, false}},
    {"1.0 keep-alive with a bodiless status stays open",
     with(input(304, false, "", false), [](headerBlockInput& in) { in.keepAlive10 = true; }),
     {},
     "HTTP/1.0 304 Not Modified\r\n" + dateLine + "Connection: keep-alive\r\n\r\n",
     {false, false, false}},
    {"fields first, sorted by name; their type and length win",
     input(404, true, "404 page not found\n"),
     {{"X-Content-Type-Options", "nosniff"}, {"Content-Type", "text/plain; charset=utf-8"}},
     "HTTP/1.1 404 Not Found\r\n" + plain + "X-Content-Type-Options: nosniff\r\n" + dateLine +
         "Content-Length: 19\r\n\r\n",
     {false, false, true}},
    {"a field's Content-Length replaces the counted one",
     input(200, true, ""),
     {{"Content-Length", "0"}},
     "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n" + dateLine + "\r\n",
     {false, false, true}},
    {"field names sort byte-wise, upper case first",
     input(200, true, ""),
     {{"b", "2"}, {"a", "1"}, {"B", "3"}, {"Location", "/x"}},
     "HTTP/1.1 200 OK\r\nB: 3\r\nLocation: /x\r\na: 1\r\nb: 2\r\n" + dateLine + "Content-Length: 0\r\n\r\n",
     {false, false, true}},
    {"1.1 close adds Connection: close",
     with(input(200, true, "$5.00\n"), [](headerBlockInput& in) { in.close = true; }),
     {},
     "HTTP/1.1 200 OK\r\n" + dateLine + "Content-Length: 6\r\n" + plain + "Connection: close\r\n\r\n",
     {true, false, true}},
    {"a Connection field with close closes, and is not repeated",
     input(417, true, ""),
     {{"Connection", "close"}},
     "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\n" + dateLine + "Content-Length: 0\r\n\r\n",
     {true, false, true}},
    {"1.0 Connection field: closes, not repeated",
     input(400, false, ""),
     {{"Connection", "Close"}},
     "HTTP/1.0 400 Bad Request\r\nConnection: Close\r\n" + dateLine + "Content-Length: 0\r\n\r\n",
     {true, false, true}},
    {"1.1 body too large to drop",
     with(input(201, true, "item: \"x\", price: \"1\"\n"),
          [](headerBlockInput& in) { in.bodyTooLarge = true; }),
     {},
     "HTTP/1.1 201 Created\r\n" + dateLine + "Content-Length: 22\r\n" + plain + "Connection: close\r\n\r\n",
     {true, false, true}},
    {"1.0 keep-alive, body too large to drop: says close",
     with(input(200, false, "$5.00\n"),
          [](headerBlockInput& in) {
            in.keepAlive10 = true;
            // This outweighs keepAlive10. A plain HTTP/1.0 answer closes without saying so, but
            // here keep-alive was asked for and refused, and the block states it.
            in.bodyTooLarge = true;
          }),
     {},
     "HTTP/1.0 200 OK\r\n" + dateLine + "Content-Length: 6\r\n" + plain + "Connection: close\r\n\r\n",
     {true, false, true}},
    {"type sniffed from the first piece only",
     input(200, true, "\x01\x02", false),
     {},
     "HTTP/1.1 200 OK\r\n" + dateLine + "Content-Type: application/octet-stream\r\n" +
         "Transfer-Encoding: chunked\r\n\r\n",
     {false, true, true}},
    {"1.0 long body: no chunking, closes",
     input(200, false, "$1\n", false),
     {},
     "HTTP/1.0 200 OK\r\n" + dateLine + plain + "\r\n",
     {true, false, true}},
};

TEST(Framing, HeaderBlock) {
  for (const auto& r : rows) {
    // The table is const, so the fields go into a copy. Some rows give them unsorted:
    // X-Content-Type-Options before Content-Type must come out the other way round.
    headerBlockInput in = r.in;
    in.fields = r.fields;
    // Text already in the buffer must survive, since the block is appended. A call that assigned
    // instead would lose "before|".
    std::string out = "before|";
    headerBlockOutcome o = appendHeaderBlock(out, in);
    EXPECT_EQ(out, "before|" + r.block) << r.name;
    EXPECT_EQ(o.close, r.out.close) << r.name;
    EXPECT_EQ(o.chunked, r.out.chunked) << r.name;
    EXPECT_EQ(o.sendBody, r.out.sendBody) << r.name;
  }
}

TEST(Framing, StatusLineReasons) {
  const std::pair<int, const char*> rows[] = {
      {200, "OK"},          {201, "Created"},   {301, "Moved Permanently"},
      {400, "Bad Request"}, {404, "Not Found"}, {417, "Expectation Failed"}};
  for (auto [code, reason] : rows) {
    for (bool http11 : {true, false}) {
      std::string out;
      appendHeaderBlock(out, input(code, http11, ""));
      std::string line =
          std::string(http11 ? "HTTP/1.1 " : "HTTP/1.0 ") + std::to_string(code) + " " + reason + "\r\n";
      // Only the start is compared. For 404 over HTTP/1.0 that is the 24 bytes of "HTTP/1.0 404
      // Not Found\r\n". If the output is shorter, substr returns what there is, and the check
      // fails without throwing.
      EXPECT_EQ(out.substr(0, line.size()), line) << code;
    }
  }
}

TEST(Framing, Chunks) {
  std::string out;
  appendChunk(out, "hello");
  appendChunk(out, "");  // an empty chunk would end the body early
  // Sizes are written in hexadecimal without leading zeros: 2048 is 8 * 256, so the size line
  // reads 800.
  appendChunk(out, std::string(2048, 'x'));
  // Writes a size line alone, leaving the data and chunkEnd to the caller; 255 becomes ff, in
  // lower case. No data is added here, so the two line ends stand side by side in the result.
  appendChunkSize(out, 255);
  out.append(chunkEnd);
  appendLastChunk(out);
  EXPECT_EQ(out, "5\r\nhello\r\n800\r\n" + std::string(2048, 'x') + "\r\nff\r\n\r\n0\r\n\r\n");
}

TEST(Framing, FindFieldIgnoresCase) {
  std::vector<headerFieldValue> fields{{"content-type", "a"}, {"Connection", "close"}};
  // The result points to the value and is null when no field has the name. Case is ignored on both
  // sides: here the stored name is in lower case, below the name asked for is in upper case.
  ASSERT_NE(findField(fields, "Content-Type"), nullptr);
  EXPECT_EQ(*findField(fields, "CONNECTION"), "close");
  EXPECT_EQ(findField(fields, "Content-Length"), nullptr);
}

}  // namespace
}  // namespace pricelist::http
