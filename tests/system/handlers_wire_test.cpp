// The three handlers through the real routes over a socket: price lookups
// and their quoted echoes, create-or-update with its price grammar and
// statuses, and the list page bytes.

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "support/test_server.hpp"

namespace pricelist::testing {
namespace {

using rows = std::vector<std::pair<std::string, std::string>>;

// The entries a new store starts with, in the order the list page shows them. Tests that expect
// this page, or add rows to it, depend on both being there.
const rows seedRows = {{"shoes", "$50.00"}, {"socks", "$5.00"}};

// An answer whose type is sniffed from a plain-text body.
std::string plainAnswer(std::string_view status, std::string_view body) {
  // The length is computed from the expected body, so a comparison fails on a wrong Content-Length
  // as well as on wrong text. The date is a fixed placeholder: answers are compared whole, and the
  // real value changes from run to run.
  return "HTTP/1.1 " + std::string(status) + "\r\n" +
         "Date: <date>\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n" +
         "Content-Type: text/plain; charset=utf-8\r\n"
         "\r\n" +
         std::string(body);
}

// The status is fixed at 200, since the list page is expected with no other. The size counts
// bytes, not characters: an é in a cell adds two.
std::string pageAnswer(std::string_view page) {
  return "HTTP/1.1 200 OK\r\n"
         "Date: <date>\r\n"
         "Content-Length: " +
         std::to_string(page.size()) + "\r\n" +
         "Content-Type: text/html; charset=utf-8\r\n"
         "\r\n" +
         std::string(page);
}

// GoogleTest builds a new fixture object for each test, so each starts with its own server and the
// seeded store. Inside one test the store is shared, and every create stays visible to the
// requests after it.
class HandlersWire : public ::testing::Test {
 protected:
  std::string get(std::string_view target) { return askOnce(server_.port(), requestText("GET", target)); }

  // Setup step for tests about the list page. The return type must be void because ASSERT_EQ
  // returns from the function it stands in; a failure therefore ends this helper, and the calling
  // test carries on.
  void create(std::string_view query) {
    std::string answer = get("/create?" + std::string(query));
    // The status line with its line end is exactly 22 bytes: 8 for the version, 12 for " 201
    // Created" and 2 for the line break. The echo in the body is left to CreateAnswersAndStores.
    ASSERT_EQ(answer.substr(0, 22), "HTTP/1.1 201 Created\r\n") << query;
  }

  testServer server_;
};

TEST_F(HandlersWire, PriceOfAStoredItem) {
  EXPECT_EQ(get("/price?item=socks"), plainAnswer("200 OK", "$5.00\n"));
  EXPECT_EQ(get("/price?item=shoes"), plainAnswer("200 OK", "$50.00\n"));
  // With a repeated key the first value counts, so this answers for shoes and ignores socks.
  EXPECT_EQ(get("/price?item=shoes&item=socks"), plainAnswer("200 OK", "$50.00\n"));
  // %73 is "s": the name is decoded before it is looked up.
  EXPECT_EQ(get("/price?item=%73ocks"), plainAnswer("200 OK", "$5.00\n"));
}

// A missing name is echoed in its quoted form, whatever bytes it holds.
TEST_F(HandlersWire, MissingItemIsEchoedQuoted) {
  struct row {
    const char* query;
    const char* quoted;
  };
  const row rows[] = {
      {"", R"("")"},
      {"item=", R"("")"},
      {"item=Shoes", R"("Shoes")"},
      {"item=a+b", R"("a b")"},
      {"item=%22", R"("\"")"},
      {"item=a%5Cb", R"("a\\b")"},
      {"item='", R"("'")"},
      {"item=%07%08%09%0A%0B%0C%0D", R"("\a\b\t\n\v\f\r")"},
      {"item=%00%01%1B%7F", R"("\x00\x01\x1b\x7f")"},
      {"item=%FF", R"("\xff")"},
      {"item=%ED%A0%80", R"("\xed\xa0\x80")"},  // an encoded surrogate
      {"item=%C0%80", R"("\xc0\x80")"},         // over-long
      {"item=x%E6%97", R"("x\xe6\x97")"},       // cut short
      {"item=caf%C3%A9", "\"caf\xC3\xA9\""},
      {"item=%E2%80%8B%C2%A0", R"("\u200b\u00a0")"},
      {"item=%F3%A0%80%81", R"("\U000e0001")"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.query);
    EXPECT_EQ(get("/price?" + std::string(r.query)),
              plainAnswer("404 Not Found", "no such item: " + std::string(r.quoted) + "\n"));
  }
}

TEST_F(HandlersWire, InfinityIsShownSigned) {
  // Written straight into the store, so this checks the formatting of the price apart from the
  // parsing in /create.
  server_.db().set("hat", dollars{std::numeric_limits<float>::infinity()});
  EXPECT_EQ(get("/price?item=hat"), plainAnswer("200 OK", "$+Inf\n"));
}

// Each row on a new store: the answer to /create, then what /price says
// about `lookup` (nullptr: still missing).
TEST_F(HandlersWire, CreateAnswersAndStores) {
  // The lookup is a query of its own rather than a copy of the item, so a name can be stored under
  // one spelling and fetched under another: "a+b" is created and "a%20b" finds it.
  struct row {
    const char* query;
    const char* status;
    const char* echo;
    const char* lookup;  // the query of the following /price request
    const char* after;   // its body, or nullptr for "no such item"
  };
  // Prices are rounded to the nearest float. 16777217 is 2^24 + 1, which a float cannot hold, so
  // it reads back as 16777216. 3.4028235e38 rounds to the largest float and is accepted;
  // 3.4028236e38 lies past the halfway point to 2^128 and is refused. Too small is no error: 1e-50
  // becomes 0. A written infinity is accepted although an overflowing number is not. Hexadecimal
  // needs a p exponent, and an underscore must stand alone between digits.
  const row rows[] = {
      {"item=hat&price=7.5", "201 Created", R"(item: "hat", price: "7.5")", "item=hat", "$7.50"},
      {"item=shoes&price=49.99", "201 Created", R"(item: "shoes", price: "49.99")", "item=shoes", "$49.99"},
      {"price=7&item=hat", "201 Created", R"(item: "hat", price: "7")", "item=hat", "$7.00"},
      {"item=hat&price=7&price=8&item=cap", "201 Created", R"(item: "hat", price: "7")", "item=hat", "$7.00"},
      {"", "400 Bad Request", R"(item: "", price: "")", "item=", nullptr},
      {"item=hat&price=", "400 Bad Request", R"(item: "hat", price: "")", "item=hat", nullptr},
      {"item=hat", "400 Bad Request", R"(item: "hat", price: "")", "item=hat", nullptr},
      {"price=5", "400 Bad Request", R"(item: "", price: "5")", "item=", nullptr},
      {"item=&price=5", "400 Bad Request", R"(item: "", price: "5")", "item=", nullptr},
      {"item=hat&price=cheap", "400 Bad Request", R"(item: "hat", price: "cheap")", "item=hat", nullptr},
      {"item=hat&price=1e39", "400 Bad Request", R"(item: "hat", price: "1e39")", "item=hat", nullptr},
      {"item=hat&price=-1e39", "400 Bad Request", R"(item: "hat", price: "-1e39")", "item=hat", nullptr},
      {"item=hat&price=3.4028236e38", "400 Bad Request", R"(item: "hat", price: "3.4028236e38")", "item=hat",
       nullptr},
      {"item=hat&price=3.4028235e38", "201 Created", R"(item: "hat", price: "3.4028235e38")", "item=hat",
       "$340282346638528859811704183484516925440.00"},
      {"item=hat&price=1e-50", "201 Created", R"(item: "hat", price: "1e-50")", "item=hat", "$0.00"},
      {"item=hat&price=-0", "201 Created", R"(item: "hat", price: "-0")", "item=hat", "$-0.00"},
      {"item=hat&price=16777217", "201 Created", R"(item: "hat", price: "16777217")", "item=hat",
       "$16777216.00"},
      {"item=hat&price=Inf", "201 Created", R"(item: "hat", price: "Inf")", "item=hat", "$+Inf"},
      {"item=hat&price=-INFINITY", "201 Created", R"(item: "hat", price: "-INFINITY")", "item=hat", "$-Inf"},
      {"item=hat&price=nan", "201 Created", R"(item: "hat", price: "nan")", "item=hat", "$NaN"},
      {"item=hat&price=%2Bnan", "400 Bad Request", R"(item: "hat", price: "+nan")", "item=hat", nullptr},
      {"item=hat&price=infin", "400 Bad Request", R"(item: "hat", price: "infin")", "item=hat", nullptr},
      // "+" in a query is a space: the number then has a space before or after it.
      {"item=hat&price=+5", "400 Bad Request", R"(item: "hat", price: " 5")", "item=hat", nullptr},
      {"item=hat&price=5+", "400 Bad Request", R"(item: "hat", price: "5 ")", "item=hat", nullptr},
      {"item=hat&price=%2B5", "201 Created", R"(item: "hat", price: "+5")", "item=hat", "$5.00"},
      {"item=hat&price=.5", "201 Created", R"(item: "hat", price: ".5")", "item=hat", "$0.50"},
      {"item=hat&price=1.2.3", "400 Bad Request", R"(item: "hat", price: "1.2.3")", "item=hat", nullptr},
      {"item=hat&price=0x1p-2", "201 Created", R"(item: "hat", price: "0x1p-2")", "item=hat", "$0.25"},
      {"item=hat&price=0x1", "400 Bad Request", R"(item: "hat", price: "0x1")", "item=hat", nullptr},
      {"item=hat&price=1_000.5", "201 Created", R"(item: "hat", price: "1_000.5")", "item=hat", "$1000.50"},
      {"item=hat&price=1__0", "400 Bad Request", R"(item: "hat", price: "1__0")", "item=hat", nullptr},
      {"item=hat&price=1%2C5", "400 Bad Request", R"(item: "hat", price: "1,5")", "item=hat", nullptr},
      // Names are stored as decoded and echoed quoted.
      {"item=a+b&price=2", "201 Created", R"(item: "a b", price: "2")", "item=a%20b", "$2.00"},
      {"item=%22&price=1", "201 Created", R"(item: "\"", price: "1")", "item=%22", "$1.00"},
      {"item=%00%FF&price=3", "201 Created", R"(item: "\x00\xff", price: "3")", "item=%00%ff", "$3.00"},
      {"item=a%5Cb%09&price=x%0A", "400 Bad Request", R"(item: "a\\b\t", price: "x\n")", "item=a%5Cb%09",
       nullptr},
      {"item=%C3%28&price=%E6%97", "400 Bad Request", R"(item: "\xc3(", price: "\xe6\x97")", "item=%C3%28",
       nullptr},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.query);
    // A server per row keeps a "hat" stored by an earlier row from answering a later lookup that
    // must be 404, and lets the refused rows compare the list with the bare seed.
    testServer fresh;
    auto ask = [&](std::string_view target) { return askOnce(fresh.port(), requestText("GET", target)); };
    // Accepted and refused requests echo the same line, so one comparison serves both; just the
    // status differs.
    EXPECT_EQ(ask("/create?" + std::string(r.query)), plainAnswer(r.status, std::string(r.echo) + "\n"));
    std::string lookup = "/price?" + std::string(r.lookup);
    if (r.after) {
      EXPECT_EQ(ask(lookup), plainAnswer("200 OK", std::string(r.after) + "\n"));
    } else {
      // Only the 24 bytes of the status line are compared here; the quoted body of a 404 is
      // covered by MissingItemIsEchoedQuoted.
      EXPECT_EQ(ask(lookup).substr(0, 24), "HTTP/1.1 404 Not Found\r\n");
      // A refused create leaves the whole store as it was.
      EXPECT_EQ(ask("/list"), pageAnswer(listPage(seedRows)));
    }
  }
}

// Prices far longer than any float needs, whose exponents make up for their
// many zeros, are valued exactly: the whole exponent counts.
TEST_F(HandlersWire, LongPricesAreValuedWhole) {
  // The 1 is the 10011th digit after the point, so the value is 10^(100200 - 10011) = 10^90189,
  // far beyond a float. A parser that capped the exponent at 10000 would get 10^-11 and wrongly
  // accept it.
  const std::string overflows = "0." + std::string(10010, '0') + "1e100200";
  // The opposite case: 10^100000 times 10^-100000 is exactly 1. With the exponent capped at -10000
  // it would overflow and be refused.
  const std::string one = "1" + std::string(100000, '0') + "e-100000";
  // The echoes are long enough to go chunked, so status and body are compared.
  std::string answer = get("/create?item=big&price=" + overflows);
  EXPECT_EQ(answerStatus(answer), 400);
  EXPECT_EQ(answerBody(answer), "item: \"big\", price: \"" + overflows + "\"\n");
  EXPECT_EQ(get("/price?item=big").substr(0, 24), "HTTP/1.1 404 Not Found\r\n");
  answer = get("/create?item=one&price=" + one);
  EXPECT_EQ(answerStatus(answer), 201);
  EXPECT_EQ(answerBody(answer), "item: \"one\", price: \"" + one + "\"\n");
  // This answer is short again, so it can be compared whole, headers included.
  EXPECT_EQ(get("/price?item=one"), plainAnswer("200 OK", "$1.00\n"));
}

TEST_F(HandlersWire, CreateServesEveryMethodAlike) {
  // BREW is no registered method, so a name the server does not know must reach the handler too.
  // All of them write the same item in one store, which also shows that replacing a price answers
  // 201 just as adding one does.
  for (const char* method : {"GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS", "CONNECT", "BREW"}) {
    SCOPED_TRACE(method);
    // The price is the length of the method's name: DELETE stores 6 and must read back $6.00.
    std::string price = std::to_string(std::string_view(method).size());
    std::string query = "/create?item=hat&price=" + price;
    EXPECT_EQ(askOnce(server_.port(), requestText(method, query)),
              plainAnswer("201 Created", "item: \"hat\", price: \"" + price + "\"\n"));
    EXPECT_EQ(get("/price?item=hat"), plainAnswer("200 OK", "$" + price + ".00\n"));
  }
  // HEAD changes the store too; its answer has the length of the line it
  // would have sent.
  EXPECT_EQ(askOnce(server_.port(), requestText("HEAD", "/create?item=hat&price=9"), true),
            "HTTP/1.1 201 Created\r\n"
            "Date: <date>\r\n"
            "Content-Length: 24\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "\r\n");
  // No method above stored 9, so this price can only come from the HEAD request.
  EXPECT_EQ(get("/price?item=hat"), plainAnswer("200 OK", "$9.00\n"));
}

// Form fields in a body are never seen; the body is dropped, so the next
// request on the connection is read correctly.
TEST_F(HandlersWire, CreateIgnoresTheRequestBody) {
  // One connection carries all three requests. Body bytes left unread would be taken for the start
  // of the next request, which separate connections would not reveal.
  rawClient c(server_.port());
  // These fields would make a valid create if they were in the query, so the 400 with two empty
  // values shows that the body was not consulted.
  std::string form = "item=hat&price=7.5";
  c.send(
      "POST /create HTTP/1.1\r\n"
      "Host: test\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: " +
      std::to_string(form.size()) +
      "\r\n"
      "\r\n" +
      form);
  EXPECT_EQ(withoutDate(c.readAnswer()), plainAnswer("400 Bad Request", "item: \"\", price: \"\"\n"));
  // Now the query is valid and the body names another item. The list below must gain hat at $3.00
  // and keep shoes at $50.00.
  form = "item=shoes&price=1";
  c.send(
      "POST /create?item=hat&price=3 HTTP/1.1\r\n"
      "Host: test\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: " +
      std::to_string(form.size()) +
      "\r\n"
      "\r\n" +
      form);
  EXPECT_EQ(withoutDate(c.readAnswer()), plainAnswer("201 Created", "item: \"hat\", price: \"3\"\n"));
  c.send(requestText("GET", "/list"));
  EXPECT_EQ(withoutDate(c.readAnswer()),
            pageAnswer(listPage({{"hat", "$3.00"}, {"shoes", "$50.00"}, {"socks", "$5.00"}})));
}

// The page is spelled out byte by byte instead of built with listPage, which gives the other
// tests' expectations a fixed point. The 279 bytes are 106 for the page without rows, 87 for the
// shoes row and 86 for socks.
TEST_F(HandlersWire, NewProcessPage) {
  EXPECT_EQ(get("/list"),
            "HTTP/1.1 200 OK\r\n"
            "Date: <date>\r\n"
            "Content-Length: 279\r\n"
            "Content-Type: text/html; charset=utf-8\r\n"
            "\r\n"
            "\n"
            "<h1>Items</h1>\n"
            "<table>\n"
            "    <tr>\n"
            "        <th> Item </th>\n"
            "        <th> Price </th>\n"
            "    </tr>\n"
            "    \n"
            "        <tr>\n"
            "            <td>shoes</td>\n"
            "            <td>$50.00</td>\n"
            "        </tr>\n"
            "    \n"
            "        <tr>\n"
            "            <td>socks</td>\n"
            "            <td>$5.00</td>\n"
            "        </tr>\n"
            "    \n"
            "</table>\n");
}

TEST_F(HandlersWire, QueryOnListIsIgnored) {
  // "%zz" is not a valid escape, yet it must not turn the answer into an error.
  for (const char* target : {"/list?item=socks", "/list?item=zz&price=1", "/list?%zz", "/list?"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(get(target), pageAnswer(listPage(seedRows)));
  }
}

// Order goes by byte value, not alphabetically: "Z" is 0x5A and "s" is 0x73.
TEST_F(HandlersWire, UpperCaseSortsFirst) {
  create("item=Zebra&price=1");
  EXPECT_EQ(get("/list"),
            pageAnswer(listPage({{"Zebra", "$1.00"}, {"shoes", "$50.00"}, {"socks", "$5.00"}})));
}

// Cells are escaped for HTML text; rows sort by the raw bytes of the name.
TEST_F(HandlersWire, CellsAreEscaped) {
  create("item=a%3Cb%26c&price=1");
  create("item=x%2By&price=2");
  create("item=%22&price=3");
  create("item=%27&price=4");
  create("item=big&price=inf");
  // The NUL is shown as U+FFFD, the bytes EF BF BD, but the row still comes first because sorting
  // uses the stored 0x00. Sorting the displayed text would put it last.
  create("item=%00z%3E&price=-1");
  create("item=caf%C3%A9&price=5");
  // The expected cells are given in escaped form. Prices are escaped like names, so the plus sign
  // of $+Inf appears as &#43;.
  EXPECT_EQ(get("/list"), pageAnswer(listPage({
                              {"\xEF\xBF\xBDz&gt;", "$-1.00"},
                              {"&#34;", "$3.00"},
                              {"&#39;", "$4.00"},
                              {"a&lt;b&amp;c", "$1.00"},
                              {"big", "$&#43;Inf"},
                              {"caf\xC3\xA9", "$5.00"},
                              {"shoes", "$50.00"},
                              {"socks", "$5.00"},
                              {"x&#43;y", "$2.00"},
                          })));
}

TEST_F(HandlersWire, PageDoesNotDependOnCreationOrder) {
  // The names probe the ordering: "shoe" is a prefix of "shoes" and comes before it, and "a<b"
  // precedes "aa" because "<" is 0x3C and "a" is 0x61. Creating shoes replaces the seeded price,
  // so the page has seven rows and not eight.
  const std::vector<std::string> creates = {"item=b&price=2",    "item=Zebra&price=1", "item=a%3Cb&price=3",
                                            "item=shoe&price=4", "item=shoes&price=6", "item=aa&price=5"};
  for (const auto& q : creates) create(q);
  // A second store takes the same creates backwards. The create helper speaks only to the
  // fixture's server, so these requests are sent and checked directly.
  testServer reversed;
  for (auto it = creates.rbegin(); it != creates.rend(); ++it) {
    EXPECT_EQ(askOnce(reversed.port(), requestText("GET", "/create?" + *it)).substr(0, 22),
              "HTTP/1.1 201 Created\r\n");
  }
  std::string expected = pageAnswer(listPage({{"Zebra", "$1.00"},
                                              {"a&lt;b", "$3.00"},
                                              {"aa", "$5.00"},
                                              {"b", "$2.00"},
                                              {"shoe", "$4.00"},
                                              {"shoes", "$6.00"},
                                              {"socks", "$5.00"}}));
  EXPECT_EQ(get("/list"), expected);
  EXPECT_EQ(askOnce(reversed.port(), requestText("GET", "/list")), expected);
}

}  // namespace
}  // namespace pricelist::testing
