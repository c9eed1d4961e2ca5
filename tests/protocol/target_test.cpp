/*
 * Checks how a request target is split into a decoded path and a raw query, how that path is
 * cleaned, and how the results are escaped for a redirect or for HTML. Tables of examples pin
 * single rules, while loops over byte values and short paths look for what the tables miss.
 * Cleaning is also compared with a separate reference built on a stack of segments. The last test
 * chains parsing, cleaning and both redirect escapers in the order a redirect needs. The tests
 * share only constant tables, so they can run in any order.
 */
#include "protocol/target.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace pricelist::http {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

// Goes through gtest's string printer so that control bytes and embedded NULs show up as escapes
// in a failure message.
std::string show(std::string_view bytes) { return ::testing::PrintToString(std::string(bytes)); }

// The expected path owns its bytes and can hold a decoded NUL; the query is compared exactly as it
// stood in the target.
struct splitCase {
  std::string_view target;
  bool connect;
  std::string path;
  std::string_view query;
};

// The first "?" splits the target before the path is decoded. So "/price%3Fitem=socks" has no
// query and its path gains a literal "?", while "/x?%zz&%" parses because escapes in a query are
// not looked at.
TEST(TargetParse, SplitsPathAndRawQuery) {
  const splitCase cases[] = {
      // origin form
      {"/price?item=socks", false, "/price", "item=socks"},
      {"/price", false, "/price", ""},
      {"/", false, "/", ""},
      {"/?", false, "/", ""},
      {"/a?", false, "/a", ""},
      {"/a??b", false, "/a", "?b"},
      {"/a?b?c=d", false, "/a", "b?c=d"},
      {"/pri%63e?item=socks", false, "/price", "item=socks"},
      {"/price%3Fitem=socks", false, "/price?item=socks", ""},
      {"/%2f%2F", false, "///", ""},
      {"/%4a%4A", false, "/JJ", ""},
      {"/a+b", false, "/a+b", ""},
      {"/a%20b", false, "/a b", ""},
      {"/a%00b", false, "/a\0b"s, ""},
      {"/%e2%82%ac", false, "/\xe2\x82\xac", ""},
      {"/\xc3\xa9?\xff", false, "/\xc3\xa9", "\xff"},
      {"/list#top", false, "/list#top", ""},
      {"/price?item=shoes#top", false, "/price", "item=shoes#top"},
      {"/a#b?c", false, "/a#b", "c"},
      {"/x?%zz&%", false, "/x", "%zz&%"},
      {"/x?a%2", false, "/x", "a%2"},
      {"/a b", false, "/a b", ""},
      {"//list", false, "//list", ""},
      {"/./list/..", false, "/./list/..", ""},
      // absolute form: scheme and authority dropped
      {"http://host/list?x=1", false, "/list", "x=1"},
      {"http://host:8000/pri%63e", false, "/price", ""},
      {"http://host", false, "", ""},
      {"http://host/", false, "/", ""},
      // "?" ends the authority too, so the query survives
      {"http://host?x", false, "", "x"},
      {"http://host#frag/a", false, "/a", ""},
      {"http://user@host/a", false, "/a", ""},
      {"http:///list", false, "/list", ""},
      {"http://a%zz/list", false, "/list", ""},  // the authority is not decoded
      {"HTTP+s-1.x://h/p", false, "/p", ""},
      // a scheme without "//" keeps everything after ":" as the path
      {"http:list", false, "list", ""},
      {"http:/list", false, "/list", ""},
      {"http:", false, "", ""},
      {"mailto:a?b", false, "a", "b"},
      {"localhost:8000", false, "8000", ""},
      // CONNECT: the authority form has an empty path, other forms as usual
      {"localhost:8000", true, "", ""},
      {"127.0.0.1:443", true, "", ""},
      {"[::1]:443", true, "", ""},
      {"host:443?x", true, "", ""},
      {"/list?x", true, "/list", "x"},
      {"http://host/list?x", true, "/list", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(show(c.target) + (c.connect ? " CONNECT" : ""));
    auto parsed = parseTarget(c.target, c.connect);
    // Stops the test at a target that failed to parse, since the lines below dereference the
    // result.
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->path, c.path);
    EXPECT_EQ(parsed->rawQuery, c.query);
  }
}

// The query must point into the caller's buffer: "/price?" takes 7 bytes, so the view starts at
// offset 7 and covers the 10 bytes of "item=a%20b". The target is a named string because it has to
// outlive the parsed result.
TEST(TargetParse, RawQueryViewsTheInput) {
  std::string target = "/price?item=a%20b";
  auto parsed = parseTarget(target, false);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->rawQuery.data(), target.data() + 7);
  EXPECT_EQ(parsed->rawQuery.size(), 10u);
}

TEST(TargetParse, RejectsMalformedTargets) {
  // Entries with a NUL need the sv suffix. As a plain literal, "/a\0b" would end at the NUL and
  // become the valid target "/a".
  const std::string_view cases[] = {
      "",
      "list",
      "?x",
      "*",
      " /a",
      "127.0.0.1:443",  // no scheme: starts with a digit
      "1http://h/",
      "-x:/a",
      "/%",
      "/%4",
      "/%g1",
      "/%1g",
      "/a%zz?x",  // bad escape in the path, good query
      "/a%?x",
      "http://h/%",
      "http://h/a%2?x",
      "/a\x01",
      "/a\tb",
      "/a?b\x1f",  // a control byte in the query still counts
      "/a\x7f",
      "http://h\x7f/a",
      "/a\0b"sv,
      "\0"sv,
      "/a\r\n",
  };
  for (auto target : cases) {
    SCOPED_TRACE(show(target));
    EXPECT_FALSE(parseTarget(target, false).has_value());
  }
  // The authority form does not excuse control bytes or empty targets.
  for (auto target : {""sv, "host:1\x01"sv, "/a%zz"sv, "/\x7f"sv}) {
    SCOPED_TRACE(show(target) + " CONNECT");
    // A target that starts with "/" is still read as a path under CONNECT, so its bad escape is
    // refused here too.
    EXPECT_FALSE(parseTarget(target, true).has_value());
  }
}

// Control bytes are looked for eight bytes at a time, then one by one: each
// byte value at each place of a longer target, among plain bytes and among
// bytes of 0x80 and above, finds out a place the word scan misses.
TEST(TargetParse, AcceptsEveryByteFromSpaceUpExceptDelete) {
  for (char filler : {'z', '\xff'}) {
    // Place 0 keeps its "/", without which most values would fail for lack of a valid form. Places
    // 1 to 20 cover the rest of the 21-byte target.
    for (std::size_t at = 1; at < 21; ++at) {
      for (int b = 0; b < 256; ++b) {
        std::string target = "/" + std::string(20, filler);
        target[at] = static_cast<char>(b);
        // "%" is refused because neither filler is a hex digit, and at place 20 nothing follows it
        // at all. A "?" is accepted and merely turns the rest into the query.
        bool expected = b >= 0x20 && b != 0x7F && b != '%';
        EXPECT_EQ(parseTarget(target, false).has_value(), expected)
            << "byte " << b << " at " << at << " among "
            << static_cast<int>(static_cast<unsigned char>(filler));
      }
    }
  }
}

// The clean column serves twice: as the expected result, and as input to the test that cleaning a
// clean path changes nothing.
struct cleanCase {
  std::string_view path;
  std::string_view clean;
};

const cleanCase cleanCases[] = {
    {"", "/"},
    {"/", "/"},
    {"price", "/price"},
    {"/price", "/price"},
    {"/list", "/list"},
    {"//list", "/list"},
    {"/./list", "/list"},
    {"/a/../list", "/list"},
    {"/list/.", "/list"},
    {"/./list/", "/list/"},
    {"/a/../list/.", "/list"},
    {"/list/", "/list/"},
    {"/list//", "/list/"},
    {"///", "/"},
    {"//", "/"},
    {".", "/"},
    {"..", "/"},
    {"/.", "/"},
    {"/..", "/"},
    {"/../..", "/"},
    {"/../", "/"},
    {"/../list", "/list"},
    {"/a/..", "/"},
    {"/a/../", "/"},
    {"/a/b/..", "/a"},
    {"/a/b/../", "/a/"},
    {"/a/b/../..", "/"},
    {"/a/b/../../..", "/"},
    {"/a/b/../../../c", "/c"},
    {"/a/./b/../c/", "/a/c/"},
    {"/a/b/./", "/a/b/"},
    {"/a//b///c", "/a/b/c"},
    {"a/b", "/a/b"},
    {"a/../b/", "/b/"},
    {"../a", "/a"},
    {"/..a/b..", "/..a/b.."},
    {"/.../", "/.../"},
    {"/a/.hidden", "/a/.hidden"},
    {"/a./.b", "/a./.b"},
    {"/abc/def/../ghi", "/abc/ghi"},
    {"/a b/%/\xff", "/a b/%/\xff"},
};

TEST(TargetClean, CleansPaths) {
  for (const auto& c : cleanCases) {
    SCOPED_TRACE(show(c.path));
    EXPECT_EQ(cleanPath(c.path), c.clean);
  }
}

TEST(TargetClean, CleanFormIsItsOwnCleanForm) {
  for (const auto& c : cleanCases) {
    SCOPED_TRACE(show(c.clean));
    EXPECT_EQ(cleanPath(c.clean), c.clean);
  }
}

// A stack of segments, built independently of the production code, as an
// oracle for every short path over the bytes that matter to cleaning.
std::string referenceClean(std::string_view path) {
  std::vector<std::string_view> stack;
  std::size_t i = 0;
  // The bound includes path.size(), where find and substr are still valid; that pass yields the
  // empty segment after a final slash, which is dropped.
  while (i <= path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(i, end - i);
    if (segment == "..") {
      // A ".." with nothing left to remove is ignored, so "/a/b/../../../c" gives "/c".
      if (!stack.empty()) stack.pop_back();
    } else if (!segment.empty() && segment != ".") {
      stack.push_back(segment);
    }
    i = end + 1;
  }
  std::string out;
  for (auto segment : stack) out.append("/").append(segment);
  // Must come before path.back(), which is undefined on an empty string; an empty path leaves the
  // stack empty and returns here.
  if (out.empty()) return "/";
  // Only a slash as the very last byte survives: "/a/b/../" gives "/a/", but "/list/." gives
  // "/list".
  if (path.back() == '/') out.push_back('/');
  return out;
}

TEST(TargetClean, MatchesSegmentStackOnAllShortPaths) {
  const char alphabet[] = {'/', '.', 'a'};
  std::string path;
  // Every string of length 0..8 over the alphabet (3^8 = 6561 at the top).
  for (int length = 0; length <= 8; ++length) {
    int total = 1;
    for (int k = 0; k < length; ++k) total *= 3;
    for (int n = 0; n < total; ++n) {
      path.clear();
      // Reads n as base-3 digits, lowest first, so each n below total spells a different path.
      // With length 2 and n = 5 the digits are 2 and 1, giving "a.".
      for (int k = 0, rest = n; k < length; ++k, rest /= 3) path.push_back(alphabet[rest % 3]);
      std::string clean = cleanPath(path);
      ASSERT_EQ(clean, referenceClean(path)) << show(path);
      ASSERT_EQ(cleanPath(clean), clean) << show(path);
      // The router trusts the quick test to skip the clean form.
      ASSERT_EQ(isCleanPath(path), clean == path) << show(path);
    }
  }
}

// The bytes a redirect target keeps as they are.
constexpr std::string_view keptInPath =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~$&+,/:;=@";

TEST(TargetEscape, EscapePathKeepsOnlyTheSafeSet) {
  const char hex[] = "0123456789ABCDEF";
  for (int b = 0; b < 256; ++b) {
    char c = static_cast<char>(b);
    // Parentheses build one copy of c, braces build a string from the listed characters. For b =
    // 0x20 the digits are hex[2] and hex[0], giving "%20".
    std::string expected = keptInPath.find(c) != std::string_view::npos
                               ? std::string(1, c)
                               : std::string{'%', hex[b >> 4], hex[b & 0xF]};
    EXPECT_EQ(escapePath(std::string(1, c)), expected) << "byte " << b;
  }
}

TEST(TargetEscape, EscapePathExamples) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"/list", "/list"},
      {"/a b/\xc3\xa9", "/a%20b/%C3%A9"},
      {"/price?item=x#y%", "/price%3Fitem=x%23y%25"},
      {"/a\0b"sv, "/a%00b"},
      {"/$&+,:;=@~", "/$&+,:;=@~"},
      {"/\"'<>\\^`{|}", "/%22%27%3C%3E%5C%5E%60%7B%7C%7D"},
  };
  for (const auto& [path, escaped] : cases) {
    SCOPED_TRACE(show(path));
    EXPECT_EQ(escapePath(path), escaped);
  }
}

// Unlike escapePath, this writes lowercase hex and leaves "%" alone, so escapes already present
// are not escaped twice.
TEST(TargetEscape, LocationValueEscapesOnlyHighBytes) {
  const char hex[] = "0123456789abcdef";
  for (int b = 0; b < 256; ++b) {
    char c = static_cast<char>(b);
    std::string expected = b < 0x80 ? std::string(1, c) : std::string{'%', hex[b >> 4], hex[b & 0xF]};
    EXPECT_EQ(locationValue(std::string(1, c)), expected) << "byte " << b;
  }
  EXPECT_EQ(locationValue("/price?item=a%20b"), "/price?item=a%20b");
  EXPECT_EQ(locationValue("/price?item=\xc3\xa9 x&<"), "/price?item=%c3%a9 x&<");
  EXPECT_EQ(locationValue(""), "");
}

// Text already in the output must stay untouched, hence the raw "<" and quote at its start. The
// "&" that begins an inserted entity is not escaped again.
TEST(TargetEscape, HtmlEscapingAppends) {
  std::string out = "<a href=\"";
  appendHtmlEscaped(out, "/p?a=1&b=<2>\"'\xc3\xa9");
  EXPECT_EQ(out, "<a href=\"/p?a=1&amp;b=&lt;2&gt;&#34;&#39;\xc3\xa9");

  out.clear();
  appendHtmlEscaped(out, "");
  EXPECT_EQ(out, "");
  appendHtmlEscaped(out, "&&");
  appendHtmlEscaped(out, "plain /list");
  EXPECT_EQ(out, "&amp;&amp;plain /list");
}

// The pieces as the router chains them for a redirect.
TEST(TargetEscape, RedirectTargetOfDirtyPaths) {
  struct redirectCase {
    std::string_view target;
    std::string_view location;
  };
  // Decoding precedes cleaning: "/%2e%2e/%3f" becomes "/../?", then "/?", and the path escaper
  // writes "/%3F".
  const redirectCase cases[] = {
      {"//list", "/list"},
      {"/./list/", "/list/"},
      {"//price?item=a%20b", "/price?item=a%20b"},
      {"/a/../x%20y/.?q=\xc3\xa9", "/x%20y?q=%c3%a9"},
      {"/%2e%2e/%3f", "/%3F"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(show(c.target));
    auto parsed = parseTarget(c.target, false);
    ASSERT_TRUE(parsed.has_value());
    std::string clean = cleanPath(parsed->path);
    // Each row must really be changed by cleaning, or it would not stand for a redirect.
    ASSERT_NE(clean, parsed->path);
    std::string target = escapePath(clean);
    // The raw query joins after escapePath, which would turn its "?" into "%3F" and the "%" of
    // "a%20b" into "%25". An empty query adds no "?".
    if (!parsed->rawQuery.empty()) target.append("?").append(parsed->rawQuery);
    EXPECT_EQ(locationValue(target), c.location);
  }
}

}  // namespace
}  // namespace pricelist::http
