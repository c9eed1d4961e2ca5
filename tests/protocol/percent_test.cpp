// The percent-decoder under the target's path and the query: the same
// escapes for both, "+" as the caller says.

#include "protocol/percent.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace pricelist::http {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

struct decodeCase {
  std::string_view encoded;
  std::optional<std::string> plusAsPlus;  // nullopt: a bad escape
  std::optional<std::string> plusAsSpace;
};

const decodeCase decodeCases[] = {
    {"", "", ""},
    {"socks", "socks", "socks"},
    {"%41%4a%4A", "AJJ", "AJJ"},
    {"a+b", "a+b", "a b"},
    {"+", "+", " "},
    {"%2B", "+", "+"},        // an escaped "+" is a plus either way
    {"%2541", "%41", "%41"},  // decoded once
    {"%00", "\0"s, "\0"s},
    {"a\0b"sv, "a\0b"s, "a\0b"s},
    {"\xff%e2%82%ac", "\xff\xe2\x82\xac", "\xff\xe2\x82\xac"},
    {"%", std::nullopt, std::nullopt},
    {"a%4", std::nullopt, std::nullopt},
    {"%g1", std::nullopt, std::nullopt},
    {"%1g", std::nullopt, std::nullopt},
    {"%%41", std::nullopt, std::nullopt},
    {"%+41", std::nullopt, std::nullopt},  // "+" is no hex digit, as a space or not
    {"ok%41%", std::nullopt, std::nullopt},
};

TEST(PercentDecode, DecodesEachTextForPathAndQuery) {
  for (const auto& c : decodeCases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.encoded)));
    for (auto [plus, expected] :
         {std::pair{plusMeans::plus, c.plusAsPlus}, std::pair{plusMeans::space, c.plusAsSpace}}) {
      std::string out = "left over";
      bool ok = percentDecode(c.encoded, plus, out);
      EXPECT_EQ(ok, expected.has_value()) << "plus as " << (plus == plusMeans::plus ? "plus" : "space");
      if (!ok || !expected) continue;
      EXPECT_EQ(out, *expected);
      // The caller may compare the text as it is exactly when decoding
      // would give it back unchanged.
      EXPECT_EQ(needsPercentDecoding(c.encoded, plus), out != c.encoded);
    }
  }
}

}  // namespace
}  // namespace pricelist::http
