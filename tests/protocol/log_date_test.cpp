/*
 * Checks two fixed-width time texts: the stamp in front of a log line, whose message gains a line
 * feed only when it lacks one at its end, and the HTTP date.
 */
#include <gtest/gtest.h>

#include <regex>

#include "base/log.hpp"
#include "protocol/date.hpp"

namespace pricelist {
namespace {

TEST(LogLine, DateTimeMessageAndOneLineFeed) {
  const std::regex stamp(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  struct row {
    std::string message;
    std::string after;  // what follows the stamp
  };
  const row rows[] = {
      {"hello", "hello\n"}, {"ends with newline\n", "ends with newline\n"},
      {"", "\n"},           {"two\nlines", "two\nlines\n"},
      {"\n\n", "\n\n"},
  };
  for (const auto& r : rows) {
    std::string line = formatLogLine(r.message);
    // The stamp takes 19 characters and a space. A shorter line must stop the test here, because
    // substr(20) would throw.
    ASSERT_GE(line.size(), 20u);
    EXPECT_TRUE(std::regex_match(line.substr(0, 20), stamp)) << line;
    EXPECT_EQ(line.substr(20), r.after);
  }
}

TEST(HttpDate, FormatsImfFixdateInUtc) {
  struct row {
    std::time_t t;
    const char* text;
  };
  const row rows[] = {
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {1797292799, "Mon, 14 Dec 2026 23:59:59 GMT"},
  };
  for (const auto& r : rows) {
    char out[http::httpDateBytes];
    http::formatHttpDate(r.t, out);
    // The buffer has no room for a terminating NUL, so the view needs the explicit length.
    EXPECT_EQ(std::string_view(out, sizeof out), r.text);
  }
  EXPECT_EQ(http::currentHttpDate().size(), http::httpDateBytes);
}

}  // namespace
}  // namespace pricelist
