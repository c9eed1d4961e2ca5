#include "store/dollars.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

namespace pricelist {
namespace {

struct moneyCase {
  float value;
  std::string text;
};

TEST(DollarsTest, TextForm) {
  const moneyCase cases[] = {
      {50.0f, "$50.00"},
      {5.0f, "$5.00"},
      {0.125f, "$0.12"},
      {0.375f, "$0.38"},
      {0.625f, "$0.62"},
      {-0.125f, "$-0.12"},
      {1234567.125f, "$1234567.12"},
      {2.675f, "$2.67"},
      {1.005f, "$1.00"},
      {0.005f, "$0.00"},
      {0.015f, "$0.01"},
      {0.615f, "$0.62"},
      {0.1f, "$0.10"},
      {-3.5f, "$-3.50"},
      {-0.001f, "$-0.00"},
      {-0.005f, "$-0.00"},
      {10000000.0f, "$10000000.00"},
      {16777216.0f, "$16777216.00"},
      {16777215.0f, "$16777215.00"},  // largest whole amount of the shortcut
      {16777218.0f, "$16777218.00"},
      {-16777215.0f, "$-16777215.00"},
      {-50.0f, "$-50.00"},
      {8388607.5f, "$8388607.50"},  // not whole, just inside the shortcut's range
      {0.0f, "$0.00"},
      {-0.0f, "$-0.00"},
      {0x1p-149f, "$0.00"},
      {-0x1p-149f, "$-0.00"},
      {0x1.fffffep127f, "$340282346638528859811704183484516925440.00"},
      {-0x1.fffffep127f, "$-340282346638528859811704183484516925440.00"},
      {std::numeric_limits<float>::infinity(), "$+Inf"},
      {-std::numeric_limits<float>::infinity(), "$-Inf"},
      {std::numeric_limits<float>::quiet_NaN(), "$NaN"},
      {std::bit_cast<float>(std::uint32_t{0xffc00000}), "$NaN"},  // sign bit set
      {std::bit_cast<float>(std::uint32_t{0x7f800001}), "$NaN"},  // signalling
  };
  for (const moneyCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(dollars{c.value}.String(), c.text);
  }
}

// Whole amounts take a shortcut; around it, and at its edges, the text must
// be the general path's: sign from the sign bit, fixed with two decimals.
TEST(DollarsTest, WholeAmountsMatchTheGeneralForm) {
  auto general = [](float v) {
    char text[dollarsTextMax];
    text[0] = '$';
    auto written = std::to_chars(text + 1, text + sizeof text, v, std::chars_format::fixed, 2);
    return std::string(text, written.ptr);
  };
  auto check = [&](float v) {
    char text[dollarsTextMax];
    ASSERT_EQ(std::string(text, formatDollars(v, text)), general(v)) << v;
  };
  for (int i = -100000; i <= 100000; ++i) {
    check(static_cast<float>(i));
    check(std::nextafter(static_cast<float>(i), 1e9f));
  }
  for (float v = 16777216.0f - 64; v <= 16777216.0f + 64; v = std::nextafter(v, 1e9f)) {
    check(v);
    check(-v);
  }
  check(-0.0f);
  check(4294967296.0f);
}

// The longest text must fit the agreed room, and nothing past the returned
// length may be touched.
TEST(DollarsTest, StaysWithinItsBuffer) {
  constexpr char guard = '#';
  char buffer[dollarsTextMax + 8];
  std::memset(buffer, guard, sizeof buffer);
  const std::size_t length = formatDollars(-0x1.fffffep127f, buffer);
  EXPECT_EQ(std::string(buffer, length), "$-340282346638528859811704183484516925440.00");
  for (std::size_t i = length; i < sizeof buffer; ++i) EXPECT_EQ(buffer[i], guard) << "byte " << i;
}

}  // namespace
}  // namespace pricelist
