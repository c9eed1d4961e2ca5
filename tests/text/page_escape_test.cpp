/*
 * Checks from one table that appendPageEscaped replaces seven characters and copies other bytes as
 * they are.
 */
#include "text/page_escape.hpp"

#include <gtest/gtest.h>

namespace pricelist {
namespace {

TEST(PageEscape, ReplacesTheSevenCharactersOnly) {
  struct row {
    std::string in;
    std::string out;
  };
  // The explicit length 3 keeps the NUL, which must become U+FFFD.
  const row rows[] = {
      {"", ""},
      {"socks", "socks"},
      {"a<b&c", "a&lt;b&amp;c"},
      {"x+y", "x&#43;y"},
      {"\"'", "&#34;&#39;"},
      {"<>", "&lt;&gt;"},
      {std::string("a\0b", 3),
       "a\xEF\xBF\xBD"
       "b"},
      {"$+Inf", "$&#43;Inf"},
      // Controls, invalid UTF-8 and non-ASCII characters pass unchanged.
      {"\t\n\r\x01\x7f", "\t\n\r\x01\x7f"},
      {"\xff\xc3<", "\xff\xc3&lt;"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& r : rows) {
    // Text already in the output must survive in front.
    std::string out = "prefix:";
    appendPageEscaped(out, r.in);
    EXPECT_EQ(out, "prefix:" + r.out) << r.in;
  }
}

}  // namespace
}  // namespace pricelist
