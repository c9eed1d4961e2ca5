// Which handler a request reaches, seen from a client: exact wire bytes of
// redirects, the not-found answer, the "*" answers and malformed targets,
// and how the price handler reads its parameter from the query.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/test_server.hpp"

namespace pricelist::testing {
namespace {

// Routing never changes the store, so one service serves the whole suite.
class RoutingWire : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = std::make_unique<testServer>(); }
  static void TearDownTestSuite() { server_.reset(); }

  static unsigned short port() { return server_->port(); }
  static std::string ask(std::string_view request, bool headRequest = false) {
    return askOnce(port(), request, headRequest);
  }
  static std::string get(std::string_view target) { return ask(requestText("GET", target)); }

  static std::unique_ptr<testServer> server_;
};
std::unique_ptr<testServer> RoutingWire::server_;

const std::string notFound =
    "HTTP/1.1 404 Not Found\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Date: <date>\r\n"
    "Content-Length: 19\r\n"
    "\r\n"
    "404 page not found\n";

const std::string socksPrice =
    "HTTP/1.1 200 OK\r\n"
    "Date: <date>\r\n"
    "Content-Length: 6\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "\r\n"
    "$5.00\n";

const std::string badRequestBlock =
    "HTTP/1.1 400 Bad Request\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n"
    "\r\n"
    "400 Bad Request";

// The 301 answer to a GET: the body is the escaped target in a link.
std::string redirectForGet(std::string_view location, std::string_view bodyTarget) {
  std::string body = "<a href=\"" + std::string(bodyTarget) + "\">Moved Permanently</a>.\n\n";
  return "HTTP/1.1 301 Moved Permanently\r\n"
         "Content-Type: text/html; charset=utf-8\r\n"
         "Location: " +
         std::string(location) +
         "\r\n"
         "Date: <date>\r\n"
         "Content-Length: " +
         std::to_string(body.size()) +
         "\r\n"
         "\r\n" +
         body;
}

// The price handler's own 404: no X-Content-Type-Options, sniffed type.
std::string noSuchItem(std::string_view quotedName) {
  std::string body = "no such item: " + std::string(quotedName) + "\n";
  return "HTTP/1.1 404 Not Found\r\n"
         "Date: <date>\r\n"
         "Content-Length: " +
         std::to_string(body.size()) +
         "\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n"
         "\r\n" +
         body;
}

TEST_F(RoutingWire, EscapedPathByteStillReachesTheHandler) {
  EXPECT_EQ(get("/pri%63e?item=socks"), socksPrice);
}

TEST_F(RoutingWire, EscapedQuestionMarkBelongsToThePath) { EXPECT_EQ(get("/price%3Fitem=socks"), notFound); }

TEST_F(RoutingWire, DoubleSlashGetRedirectsWithFortyByteBody) {
  EXPECT_EQ(get("//list"),
            "HTTP/1.1 301 Moved Permanently\r\n"
            "Content-Type: text/html; charset=utf-8\r\n"
            "Location: /list\r\n"
            "Date: <date>\r\n"
            "Content-Length: 40\r\n"
            "\r\n"
            "<a href=\"/list\">Moved Permanently</a>.\n\n");
}

// HEAD gets the type but no length and no body; the next answer on the same
// connection shows that nothing was left behind.
TEST_F(RoutingWire, DoubleSlashHeadRedirectsWithoutLengthOrBody) {
  rawClient c(port());
  c.send(requestText("HEAD", "//list") + requestText("GET", "/price?item=socks"));
  EXPECT_EQ(withoutDate(c.readAnswer(true)),
            "HTTP/1.1 301 Moved Permanently\r\n"
            "Content-Type: text/html; charset=utf-8\r\n"
            "Location: /list\r\n"
            "Date: <date>\r\n"
            "\r\n");
  EXPECT_EQ(withoutDate(c.readAnswer()), socksPrice);
}

TEST_F(RoutingWire, DoubleSlashOtherMethodsRedirectWithoutTypeOrBody) {
  for (const char* method : {"POST", "PUT", "DELETE", "PATCH", "OPTIONS"}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(ask(requestText(method, "//list", "HTTP/1.1", "Content-Length: 0\r\n")),
              "HTTP/1.1 301 Moved Permanently\r\n"
              "Location: /list\r\n"
              "Date: <date>\r\n"
              "Content-Length: 0\r\n"
              "\r\n");
  }
}

TEST_F(RoutingWire, RedirectsToTheCleanPath) {
  struct row {
    const char* target;
    const char* location;
    const char* bodyTarget;
  };
  const row rows[] = {
      {"/./list", "/list", "/list"},
      {"/a/../list", "/list", "/list"},
      {"/list/.", "/list", "/list"},
      {"/list/..//list", "/list", "/list"},
      {"/../../list", "/list", "/list"},
      {"/a/b/../../list", "/list", "/list"},
      {"/list/..", "/", "/"},
      {"/.", "/", "/"},
      {"/./list/", "/list/", "/list/"},
      {"/list/./", "/list/", "/list/"},
      // Cleaning works on the decoded path: an escaped slash is a slash.
      {"/a%2F..%2Flist", "/list", "/list"},
      {"/%2Flist", "/list", "/list"},
      {"/list//", "/list/", "/list/"},
      {"//price?item=a%20b", "/price?item=a%20b", "/price?item=a%20b"},
      {"//list?", "/list", "/list"},
      // The query is copied as received, "#" and bad escapes included.
      {"//price?item=shoes#top&x=%zz", "/price?item=shoes#top&x=%zz", "/price?item=shoes#top&amp;x=%zz"},
      // The clean path is escaped again, upper-case; & stays in Location but
      // not in the link.
      {"//caf%C3%A9", "/caf%C3%A9", "/caf%C3%A9"},
      {"//a%20b&c", "/a%20b&c", "/a%20b&amp;c"},
      {"//it's", "/it%27s", "/it%27s"},
      {"//100%25", "/100%25", "/100%25"},
      {"//x%3Fy?z", "/x%3Fy?z", "/x%3Fy?z"},
      {"//x%3Cy%3E%22", "/x%3Cy%3E%22", "/x%3Cy%3E%22"},
      // Characters kept unescaped in a path.
      {"//a-._~$&+,:;=@b", "/a-._~$&+,:;=@b", "/a-._~$&amp;+,:;=@b"},
      // Raw query bytes needing escaping in the link.
      {"//list?q='<\">&", "/list?q='<\">&", "/list?q=&#39;&lt;&#34;&gt;&amp;"},
      // Bytes >= 0x80 of the query: lower-case %xx in Location, raw in the link.
      {"//list?q=\xC3\xA9\xFF", "/list?q=%c3%a9%ff", "/list?q=\xC3\xA9\xFF"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.target);
    EXPECT_EQ(get(r.target), redirectForGet(r.location, r.bodyTarget));
  }
}

TEST_F(RoutingWire, TrailingSlashRedirectIsThenNotFound) {
  rawClient c(port());
  c.send(requestText("GET", "/./list/"));
  EXPECT_EQ(withoutDate(c.readAnswer()), redirectForGet("/list/", "/list/"));
  c.send(requestText("GET", "/list/"));
  EXPECT_EQ(withoutDate(c.readAnswer()), notFound);
}

TEST_F(RoutingWire, OnlyExactPathsMatch) {
  for (const char* target : {"/list/", "/List", "/", "/LIST", "/lis", "/lists", "/list#top", "/price/x",
                             "/create%00", "/price%3F", "/list%2F"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(get(target), notFound);
  }
}

TEST_F(RoutingWire, HashStaysInTheQuery) {
  EXPECT_EQ(get("/price?item=shoes#top"), noSuchItem("\"shoes#top\""));
}

TEST_F(RoutingWire, EveryMethodReachesTheHandler) {
  EXPECT_EQ(ask(requestText("DELETE", "/price?item=shoes")),
            "HTTP/1.1 200 OK\r\n"
            "Date: <date>\r\n"
            "Content-Length: 7\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "\r\n"
            "$50.00\n");
  EXPECT_EQ(ask(requestText("HEAD", "/list"), true),
            "HTTP/1.1 200 OK\r\n"
            "Date: <date>\r\n"
            "Content-Length: 279\r\n"
            "Content-Type: text/html; charset=utf-8\r\n"
            "\r\n");
  for (const char* method : {"POST", "PUT", "PATCH", "OPTIONS", "TRACE", "BREW"}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(ask(requestText(method, "/price?item=socks")), socksPrice);
  }
}

// "Content-Length" is set by the router here, so it sorts before "Date".
TEST_F(RoutingWire, OptionsStarIsEmpty200AndKeepsTheConnection) {
  rawClient c(port());
  c.send(requestText("OPTIONS", "*"));
  EXPECT_EQ(withoutDate(c.readAnswer()),
            "HTTP/1.1 200 OK\r\n"
            "Content-Length: 0\r\n"
            "Date: <date>\r\n"
            "\r\n");
  c.send(requestText("GET", "/price?item=socks"));
  EXPECT_EQ(withoutDate(c.readAnswer()), socksPrice);
}

// Up to 4096 bytes of an OPTIONS body are read by the "*" answer itself; a
// small body is consumed and the next request follows.
TEST_F(RoutingWire, OptionsStarConsumesItsBody) {
  rawClient c(port());
  c.send(requestText("OPTIONS", "*", "HTTP/1.1", "Content-Length: 100\r\n") + std::string(100, 'b') +
         requestText("GET", "/price?item=socks"));
  EXPECT_EQ(withoutDate(c.readAnswer()),
            "HTTP/1.1 200 OK\r\n"
            "Content-Length: 0\r\n"
            "Date: <date>\r\n"
            "\r\n");
  EXPECT_EQ(withoutDate(c.readAnswer()), socksPrice);
}

TEST_F(RoutingWire, OtherMethodsOnStarGet400AndClose) {
  {
    rawClient c(port());
    c.send(requestText("GET", "*") + requestText("GET", "/price?item=socks"));
    EXPECT_EQ(withoutDate(c.readAll()),
              "HTTP/1.1 400 Bad Request\r\n"
              "Connection: close\r\n"
              "Date: <date>\r\n"
              "Content-Length: 0\r\n"
              "\r\n");
    EXPECT_TRUE(c.closedByPeer());
  }
  {
    rawClient c(port());
    c.send(requestText("POST", "*", "HTTP/1.0"));
    EXPECT_EQ(withoutDate(c.readAll()),
              "HTTP/1.0 400 Bad Request\r\n"
              "Date: <date>\r\n"
              "Content-Length: 0\r\n"
              "\r\n");
    EXPECT_TRUE(c.closedByPeer());
  }
}

TEST_F(RoutingWire, AbsoluteFormDropsSchemeAndAuthority) {
  for (const char* target :
       {"http://x/price?item=socks", "HTTP://example.com:80/price?item=socks", "https://x/pri%63e?item=socks",
        "a+b-c.d://x/price?item=socks", "http:/price?item=socks"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(get(target), socksPrice);
  }
  EXPECT_EQ(get("http://x//list"), redirectForGet("/list", "/list"));
  // No "/" after the authority: an empty path, whose clean form is "/".
  EXPECT_EQ(get("http://x"), redirectForGet("/", "/"));
  EXPECT_EQ(get("http://x?item=socks"), redirectForGet("/?item=socks", "/?item=socks"));
  EXPECT_EQ(get("http://x/List"), notFound);
}

// CONNECT paths are looked up as they come: no cleaning, no redirect.
TEST_F(RoutingWire, ConnectIsLookedUpUnchanged) {
  EXPECT_EQ(ask(requestText("CONNECT", "example.com:443", "HTTP/1.1")), notFound);
  EXPECT_EQ(ask(requestText("CONNECT", "//list")), notFound);
  EXPECT_EQ(ask(requestText("CONNECT", "/price?item=socks")), socksPrice);
}

TEST_F(RoutingWire, MalformedTargetsGetThePlain400AndClose) {
  for (const char* target : {"", "/li\x01st", "/list\x7f", "/price?item=a\x1b", "list", "?item=socks",
                             "/li%zzst", "/list%", "/list%4", "/pri%g3e?item=socks", "1http://x/list"}) {
    SCOPED_TRACE(target);
    rawClient c(port());
    c.send(requestText("GET", target));
    EXPECT_EQ(c.readAll(), badRequestBlock);
    EXPECT_TRUE(c.closedByPeer());
  }
}

TEST_F(RoutingWire, BadEscapeInQueryIsNotMalformed) {
  rawClient c(port());
  c.send(requestText("GET", "/price?item=%zz"));
  EXPECT_EQ(withoutDate(c.readAnswer()), noSuchItem("\"\""));
  c.send(requestText("GET", "/price?item=%&item=socks%"));
  EXPECT_EQ(withoutDate(c.readAnswer()), noSuchItem("\"\""));
  c.send(requestText("GET", "/price?item=%zz&item=socks"));
  EXPECT_EQ(withoutDate(c.readAnswer()), socksPrice);
}

// The parameter rule, observed through the name the price handler looks up:
// a 404 echoes it, a hit shows it decoded to a stored name.
TEST_F(RoutingWire, ItemParameterIsTheFirstDecodedValue) {
  struct row {
    const char* query;
    const char* looksUp;  // quoted; nullptr when it is "socks"
  };
  const row rows[] = {
      {"item=a+b", "\"a b\""},
      {"item=a%2Bb", "\"a+b\""},
      {"item=a=b", "\"a=b\""},
      {"item&item=shoes", "\"\""},
      {"item=&item=shoes", "\"\""},
      {"item=%zz&item=x", "\"x\""},
      {"item=x;y&item=z", "\"z\""},
      {"item=socks;x", "\"\""},
      {"item=a%3Bb", "\"a;b\""},
      {"item=%41", "\"A\""},
      {"ITEM=shoes", "\"\""},
      {"item=Shoes", "\"Shoes\""},
      {"", "\"\""},
      {"other=socks", "\"\""},
      {"item=%7", "\"\""},
      {"item=x%", "\"\""},
      {"item=%00%0a", "\"\\x00\\n\""},
      {"item=%FF", "\"\\xff\""},
      {"item=%2b+%20", "\"+  \""},
      {"item=%73ocks", nullptr},
      {"%69tem=socks", nullptr},
      {"it%65m=socks&item=shoes", nullptr},
      {"&&item=socks&", nullptr},
      {"x=1&item=socks&item=shoes", nullptr},
      {"item=%zz&item=socks", nullptr},
      {"item;=shoes&item=socks", nullptr},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.query);
    std::string target = "/price?" + std::string(r.query);
    EXPECT_EQ(get(target), r.looksUp ? noSuchItem(r.looksUp) : socksPrice);
  }
  // A lone "?" leaves an empty query.
  EXPECT_EQ(get("/price?"), noSuchItem("\"\""));
}

}  // namespace
}  // namespace pricelist::testing
