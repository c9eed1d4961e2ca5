#include "protocol/query.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace pricelist::http {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

struct queryCase {
  std::string_view query;
  std::string_view name;
  std::string value;
};

TEST(QueryValue, FollowsThePieceRules) {
  const queryCase cases[] = {
      {"item=socks", "item", "socks"},
      {"", "item", ""},
      {"item", "item", ""},
      {"item=", "item", ""},
      {"x=1&item=y&item=z", "item", "y"},
      {"items=x&ite=y&item=z", "item", "z"},
      {"&&item=x&", "item", "x"},
      // decoding
      {"item=a+b", "item", "a b"},
      {"item=a%2Bb", "item", "a+b"},
      {"item=%41", "item", "A"},
      {"item=%4a%4A", "item", "JJ"},
      {"item=a%3Bb", "item", "a;b"},
      {"item=a%26b", "item", "a&b"},
      {"item=a%2526", "item", "a%26"},
      {"item=%e2%82%ac", "item", "\xe2\x82\xac"},
      {"item=%00", "item", "\0"s},
      {"item=a\0b"sv, "item", "a\0b"s},
      {"item=\xff\x80", "item", "\xff\x80"},
      {"item=x#frag", "item", "x#frag"},
      {"item=a=b", "item", "a=b"},
      {"item==", "item", "="},
      // the first occurrence counts even when empty
      {"item&item=shoes", "item", ""},
      {"item=&item=shoes", "item", ""},
      // names are decoded before comparing, and case-sensitive
      {"ITEM=shoes", "item", ""},
      {"it%65m=x", "item", "x"},
      {"it%65M=x", "item", ""},
      {"a+b=1", "a b", "1"},
      {"a%20b=1", "a b", "1"},
      {"item%3D=x", "item", ""},
      {"item%3D=x", "item=", "x"},
      {"a%00b=1", "a\0b"sv, "1"},
      {"=x", "", "x"},
      {"&=y", "", "y"},
      {"a=1", "", ""},
      // pieces with ";" are ignored, wherever the ";" is
      {"item=x;y&item=z", "item", "z"},
      {"item;=x&item=y", "item", "y"},
      {"price=1;item=2", "item", ""},
      {"item=socks;x", "item", ""},
      // a bad escape drops the whole piece, name or value
      {"item=%zz&item=x", "item", "x"},
      {"item=%zz", "item", ""},
      {"item=ab%&item=x", "item", "x"},
      {"item=ab%4&item=x", "item", "x"},
      {"item=%4", "item", ""},
      {"item=%%41&item=x", "item", "x"},
      {"item=%41%&item=x", "item", "x"},
      {"it%em=1&item=2", "item", "2"},
      {"%zz=1&item=2", "item", "2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.query)) + " name " +
                 ::testing::PrintToString(std::string(c.name)));
    EXPECT_EQ(queryValue(c.query, c.name), c.value);
  }
}

// A "%" in either of the last two positions ends the piece too early to
// carry two digits, even when what follows the piece looks like hex.
TEST(QueryValue, EscapeDoesNotReachIntoTheNextPiece) {
  EXPECT_EQ(queryValue("item=%4&1=x&item=y", "item"), "y");
  EXPECT_EQ(queryValue("item=%&41&item=y", "item"), "y");
  EXPECT_EQ(queryValue("41=a&item=%", "item"), "");
}

}  // namespace
}  // namespace pricelist::http
