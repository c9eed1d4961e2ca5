// The shared byte helpers: what counts as a letter, a hex digit, white space
// and a list element, including the bytes that must not.

#include "base/ascii.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace pricelist::ascii {
namespace {

TEST(Ascii, HexValue) {
  const std::pair<char, int> rows[] = {{'0', 0},  {'9', 9},  {'a', 10}, {'f', 15},  {'A', 10},
                                       {'F', 15}, {'g', -1}, {'G', -1}, {'/', -1},  {':', -1},
                                       {'@', -1}, {'`', -1}, {' ', -1}, {'\0', -1}, {'\xC1', -1}};
  for (auto [c, value] : rows) EXPECT_EQ(hexValue(c), value) << static_cast<int>(c);
}

TEST(Ascii, EqualsIgnoringCaseFoldsLettersOnly) {
  struct row {
    std::string_view a, b;
    bool equal;
  };
  const row rows[] = {
      {"close", "CLOSE", true}, {"Keep-Alive", "keep-alive", true},
      {"", "", true},           {"close", "clos", false},
      {"@", "`", false},                                  // 0x40 and 0x60 differ only in the case bit
      {"[", "{", false},        {"\xC0", "\xE0", false},  // Latin-1 case pairs are not ASCII letters
  };
  for (const auto& r : rows) EXPECT_EQ(equalsIgnoringCase(r.a, r.b), r.equal) << r.a << " / " << r.b;
}

TEST(Ascii, TrimOwsRemovesSpaceAndTabOnly) {
  EXPECT_EQ(trimOws(" \t a b \t "), "a b");
  EXPECT_EQ(trimOws("\r a \n"), "\r a \n");
  EXPECT_EQ(trimOws(" \t "), "");
  EXPECT_EQ(trimIf("\n-a-\n", [](char c) { return c == '-' || c == '\n'; }), "a");
}

TEST(Ascii, ListElements) {
  std::vector<std::string> seen;
  forEachElement(" a ,, b\t,c,", [&](std::string_view e) { seen.emplace_back(e); });
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "", "b", "c", ""}));

  EXPECT_TRUE(hasElement("keep-alive, Close", "close"));
  EXPECT_TRUE(hasElement("close", "close"));
  EXPECT_FALSE(hasElement("closed, xclose", "close"));
  EXPECT_FALSE(hasElement("", "close"));
}

}  // namespace
}  // namespace pricelist::ascii
