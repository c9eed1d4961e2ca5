/*
 * Checks parsePrice against tables of texts, each paired with the exact float it must give or with
 * nullopt where it must be refused. Every test passes its table to expectAll, which turns result
 * and expectation into strings with describe and compares those, so a row passes only on identical
 * bits. The tests share nothing but constants and helpers and can run in any order. Inputs of
 * thousands of digits come from repeated, to show that no digit is dropped however long the text
 * is.
 */
#include "text/parse_price.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace pricelist {
namespace {

using namespace std::string_literals;

// All 24 significand bits set, which is 2^128 - 2^104. One step further would be 2^128, which a
// float cannot hold.
constexpr float maxFloat = 0x1.fffffep127f;
constexpr float minSubnormal = 0x1p-149f;
constexpr float inf = std::numeric_limits<float>::infinity();
// Since describe compares bits, parsePrice must return this very quiet NaN, not just some NaN.
const float nan = std::numeric_limits<float>::quiet_NaN();

// 2^-150, the midpoint between zero and the smallest subnormal, written out.
const std::string halfMinSubnormal =
    "7."
    "00649232162408535461864791644958065640130970938257885878534141944895541342930300743319094181060791015625"
    "e-46";
// 2^128 - 2^103, the midpoint between the largest float and 2^128.
const std::string overflowMidpoint = "340282356779733661637539395458142568448";

// Refusal and zero are different results: text too small for a float expects 0.0f or -0.0f, while
// text too large expects {}.
struct priceCase {
  std::string text;
  std::optional<float> expected;  // nullopt: refused
};

// Bits, so that -0 differs from +0 and NaN compares equal to itself.
std::string describe(std::optional<float> value) {
  if (!value) return "refused";
  char text[64];
  std::snprintf(text, sizeof text, "%a (bits %08x)", static_cast<double>(*value),
                std::bit_cast<std::uint32_t>(*value));
  return text;
}

void expectAll(const std::vector<priceCase>& cases) {
  for (const priceCase& c : cases) {
    // The trace names the failing row, as the line gtest reports is the same for all of them. Long
    // texts are cut because some rows exceed 100,000 bytes.
    SCOPED_TRACE(c.text.size() <= 80
                     ? c.text
                     : c.text.substr(0, 40) + "... (" + std::to_string(c.text.size()) + " bytes)");
    EXPECT_EQ(describe(parsePrice(c.text)), describe(c.expected));
  }
}

// head, then `piece` `times` times, then tail.
std::string repeated(std::string_view head, std::string_view piece, std::size_t times,
                     std::string_view tail) {
  std::string out(head);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  out += tail;
  return out;
}

// Digits are needed on one side of the point only, and leading zeros do not mean octal. A zero
// mantissa keeps its sign and gives zero whatever the exponent, so 0e99999 does not overflow.
TEST(ParsePriceTest, DecimalForms) {
  expectAll({
      {"7.5", 7.5f},     {"49.99", 49.99f}, {"+5", 5.0f},     {"-3.5", -3.5f},   {"5.", 5.0f},
      {".5", 0.5f},      {"-.5", -0.5f},    {"007", 7.0f},    {"0", 0.0f},       {"+0", 0.0f},
      {"-0", -0.0f},     {"-0.000", -0.0f}, {"1e3", 1000.0f}, {"1E3", 1000.0f},  {"1e+3", 1000.0f},
      {"2.5e-1", 0.25f}, {"1.e2", 100.0f},  {".5e1", 5.0f},   {"0e99999", 0.0f}, {"-0e-5", -0.0f},
      {"0.1", 0.1f},
  });
}

// The exponent after p is a decimal power of two, so 0x1p007 is 2^7 = 128. Before the p, e is a
// digit: 0x1e5p0 is 256 + 14*16 + 5 = 485.
TEST(ParsePriceTest, HexForms) {
  expectAll({
      {"0x1p-2", 0.25f},
      {"0X1P-2", 0.25f},
      {"-0x1.8p1", -3.0f},
      {"0x.8p0", 0.5f},
      {"0x1.p0", 1.0f},
      {"0xAbCp0", 2748.0f},
      {"0x1p+4", 16.0f},
      {"+0x10p0", 16.0f},
      {"0x0p0", 0.0f},
      {"-0x0p0", -0.0f},
      {"0x1e5p0", 485.0f},
      {"0x1p007", 128.0f},
  });
}

// Hex text needs its p exponent, so 0x1e5 is refused although 0x1e5p0 is accepted. Blanks are not
// trimmed. The s suffix keeps the NUL in "5\0"s; without it the text would end at the NUL and be a
// plain, valid 5.
TEST(ParsePriceTest, RefusesTextOutsideTheGrammar) {
  expectAll({
      {"", {}},       {"+", {}},      {"-", {}},       {".", {}},         {"+.", {}},    {"e5", {}},
      {"1e", {}},     {"1e+", {}},    {"1e-", {}},     {"1.2.3", {}},     {"1..2", {}},  {"..5", {}},
      {" 5", {}},     {"5 ", {}},     {"+ 5", {}},     {"++5", {}},       {"+-5", {}},   {"--1", {}},
      {"5x", {}},     {"1,5", {}},    {"1f", {}},      {"cheap", {}},     {"\t5", {}},   {"5\n", {}},
      {"1e 5", {}},   {"1e5.0", {}},  {"1e5e5", {}},   {"1p5", {}},       {"0x1", {}},   {"0x", {}},
      {"0xp0", {}},   {"0x.p0", {}},  {"0x1.8", {}},   {"0x1e5", {}},     {"0x1pA", {}}, {"0x1p", {}},
      {"0x1p+", {}},  {"0xg1p0", {}}, {"0x1p1.0", {}}, {"0x1.2.3p0", {}}, {"x1p0", {}},  {"00x1p0", {}},
      {"0x1p0x", {}}, {"0x1e2", {}},  {"5\0"s, {}},    {"1e5\0"s, {}},    {"٣", {}},
  });
}

// An underscore needs a digit on each side, except that one may follow 0x directly if a digit
// comes next: 0x_1p0 passes, 0x_.8p0 does not. Exponents obey the same rule, so 0xf_fp1_0 is 255 *
// 2^10 = 261120. Their digits are decimal even in hex text, which refuses 0x1p1_f.
TEST(ParsePriceTest, UnderscoresOnlyBetweenDigits) {
  expectAll({
      {"1_000.5", 1000.5f}, {"1e1_0", 1e10f},
      {"0x_1p0", 1.0f},     {"1_0", 10.0f},
      {"1.2_5", 1.25f},     {"1_000_000", 1e6f},
      {"-1_0", -10.0f},     {"0xa_bp0", 171.0f},
      {"0x1_0p0", 16.0f},   {"0xf_fp1_0", 261120.0f},
      {"0x1.8_0p1", 3.0f},  {"1_6777217", 16777216.0f},
      {"_1", {}},           {"1_", {}},
      {"1__0", {}},         {"1_.5", {}},
      {"1._5", {}},         {"1_e5", {}},
      {"1e_5", {}},         {"1e5_", {}},
      {"1e+_5", {}},        {"+_1", {}},
      {"-_1", {}},          {"_", {}},
      {"._5", {}},          {"0_x1p0", {}},
      {"0x__1p0", {}},      {"0x_p0", {}},
      {"0x_.8p0", {}},      {"0x1_p0", {}},
      {"0x1_.8p0", {}},     {"0x1p_1", {}},
      {"0x1p1__0", {}},     {"1_a", {}},
      {"0x1p1_f", {}},      {"inf_", {}},
      {"i_nf", {}},
  });
}

// Case does not matter, but the word must be complete: infin is neither inf nor infinity. A sign
// is allowed on infinity and refused on nan.
TEST(ParsePriceTest, Words) {
  expectAll({
      {"inf", inf},      {"INF", inf},    {"Inf", inf},   {"Infinity", inf},   {"INFINITY", inf},
      {"iNfInItY", inf}, {"+inf", inf},   {"-inf", -inf}, {"-Infinity", -inf}, {"nan", nan},
      {"NaN", nan},      {"nAN", nan},    {"+nan", {}},   {"-nan", {}},        {"infin", {}},
      {"infinityx", {}}, {"nan(1)", {}},  {"nan()", {}},  {"in", {}},          {"na", {}},
      {"nanx", {}},      {"infinit", {}}, {" inf", {}},   {"inf ", {}},        {"+-inf", {}},
      {"-+inf", {}},
  });
}

// At the midpoint, ties-to-even would go up to 2^128, so the midpoint itself is refused and
// anything below it gives maxFloat. The integer ending in 447 is one less than the midpoint, and
// 5000 nines after its point still do not reach it. 0x1.ffffffp127 is the same midpoint in hex.
TEST(ParsePriceTest, OverflowBoundary) {
  expectAll({
      {"3.4028235e38", maxFloat},
      {"-3.4028235e38", -maxFloat},
      {"3.4028236e38", {}},
      {"-3.4028236e38", {}},
      {overflowMidpoint, {}},
      {"-" + overflowMidpoint, {}},
      {"340282356779733661637539395458142568447", maxFloat},
      {repeated("340282356779733661637539395458142568447.", "9", 5000, ""), maxFloat},
      {"1e39", {}},
      {"-1e39", {}},
      {"1e100000", {}},
      {"0x1.fffffep127", maxFloat},
      {"-0x1.fffffep127", -maxFloat},
      {"0x1.ffffffp127", {}},
      {repeated("0x1.fffffe", "f", 3000, "p127"), maxFloat},
      {"0x1p128", {}},
      {"-0x1p128", {}},
  });
}

// Underflow is not refused; it gives a zero that keeps the sign. The tie at 2^-150 goes to zero,
// the even neighbour, but anything above it gives minSubnormal, even when the excess is a single 1
// after 20000 zeros. Thus 7e-46 is 0, being below 7.006e-46, and 1e-45 rounds up.
TEST(ParsePriceTest, UnderflowBoundary) {
  expectAll({
      {halfMinSubnormal, 0.0f},
      {"-" + halfMinSubnormal, -0.0f},
      {"7."
       "00649232162408535461864791644958065640130970938257885878534141944895541342930300743319094181060791015"
       "626e-46",
       minSubnormal},
      {repeated("7."
                "00649232162408535461864791644958065640130970938257885878534141944895541342930300743319094181"
                "060791015625",
                "0", 20000, "1e-46"),
       minSubnormal},
      {"1e-45", minSubnormal},
      {"-1e-45", -minSubnormal},
      {"7e-46", 0.0f},
      {"1e-50", 0.0f},
      {"-1e-50", -0.0f},
      {repeated("0.", "0", 100, "1"), 0.0f},
      {repeated("-0.", "0", 100, "1"), -0.0f},
      {"1.1754942e-38", 0x1.fffffcp-127f},  // largest subnormal
      {"0x1p-150", 0.0f},
      {"-0x1p-150", -0.0f},
      {"0x1.000001p-150", minSubnormal},
      {"0x1p-149", minSubnormal},
      {"0x3p-150", 0x1p-148f},  // 1.5 times the smallest subnormal: tie to even
      {repeated("0x0.", "0", 80, "1p0"), 0.0f},
  });
}

// From 2^24 to 2^25 floats are 2 apart, so 16777217 is a tie and goes to 16777216, while 16777219
// goes to 16777220. A 1 behind 20000 zeros breaks the first tie upwards to 16777218, so a long
// tail cannot be ignored.
TEST(ParsePriceTest, RoundsOnceTiesToEven) {
  expectAll({
      {"16777217", 16777216.0f},
      {"16777219", 16777220.0f},
      {"-16777217", -16777216.0f},
      {repeated("16777217.", "0", 20000, ""), 16777216.0f},
      {repeated("16777217.", "0", 20000, "1"), 16777218.0f},
      {"16777216.999999999999999999999999999", 16777216.0f},
      {"0x1.000001p0", 1.0f},
      {"0x1.000003p0", 0x1.000004p0f},
      {repeated("0x1.000001", "0", 10000, "1p0"), 0x1.000002p0f},
      // Just above the midpoint 1 + 2^-24; going through double would land
      // on the midpoint and then round to 1.
      {"1.00000005960464477539062501", 0x1.000002p0f},
      {"1.00000005960464477539062499", 1.0f},
  });
}

// The exponent is taken whole, however long it is and however far the
// mantissa's digits move the value back.
TEST(ParsePriceTest, ExponentsAreTakenWhole) {
  // "0." with 99999 zeros and a 1 is 10^-100000, so e+100000 gives 1 and e100001 gives 10. In hex,
  // 29999 zeros and a 1 make 16^-30000 = 2^-120000, so p120128 gives 2^128 and is refused. The
  // halfMinSubnormal rows cut out the point with substr, which puts the 7 at 10^-100000; e99954
  // then restores 7.006...e-46.
  expectAll({
      {"1e0000000000000000001", 10.0f},
      {repeated("1e", "0", 10000, "1"), 10.0f},
      {repeated("0x1p-", "0", 10000, "2"), 0.25f},
      {"0x1p0000000000000000000000001", 2.0f},
      {"1e123456", {}},
      {"1e-123456", 0.0f},
      {"-1e-123456", -0.0f},
      {"1e99999999999999999999", {}},
      {"1e-99999999999999999999", 0.0f},
      {"0x1p123456", {}},
      {"0x1p-99999999999999999999", 0.0f},
      {repeated("0.", "0", 10010, "1e100200"), {}},
      {repeated("-0.", "0", 10010, "1e100200"), {}},
      {repeated("1", "0", 100000, "e-100000"), 1.0f},
      {repeated("0.", "0", 99999, "1e+100000"), 1.0f},
      {repeated("0.", "0", 99999, "1e100001"), 10.0f},
      {repeated("0.", "0", 99999, "1e99999"), 0.1f},
      {repeated("0.", "0", 123455, "1e123456"), 1.0f},
      {repeated("0.", "0", 123455, "1e1_2345_6"), 1.0f},
      {repeated("1", "0", 123456, "e-123456"), 1.0f},
      {repeated("1", "0", 123456, "e-12345_6"), 1.0f},
      // Under a cap on exponent digits these came out 1 and 0.1.
      {repeated("0.", "0", 12344, "1e123456"), {}},
      {repeated("1", "0", 12344, "e-123456"), 0.0f},
      // Long digit strings on both sides of the boundaries.
      {repeated("34028235", "0", 100000, "e-99969"), maxFloat},
      {repeated("34028236", "0", 100000, "e-99969"), {}},
      {repeated("0.", "0", 100000, "16777217e100008"), 16777216.0f},
      {repeated("0.", "0", 100000, "16777219e100008"), 16777220.0f},
      {repeated("0.", "0", 99999, halfMinSubnormal.substr(0, 1) + halfMinSubnormal.substr(2, 104) + "e99954"),
       0.0f},
      {repeated("0.", "0", 99999,
                halfMinSubnormal.substr(0, 1) + halfMinSubnormal.substr(2, 103) + "6e99954"),
       minSubnormal},
      // Hex: four binary orders a digit.
      {repeated("0x1", "0", 30000, "p-120000"), 1.0f},
      {repeated("0x0.", "0", 29999, "1p120000"), 1.0f},
      {repeated("0x0.", "0", 29999, "1p+120001"), 2.0f},
      {repeated("0x0.", "0", 29999, "1fffffep120127"), maxFloat},
      {repeated("0x0.", "0", 29999, "1ffffffp120127"), {}},
      {repeated("0x0.", "0", 29999, "1p120128"), {}},
      {repeated("0x1", "0", 10000, "p-40150"), 0.0f},
      {repeated("0x1", "0", 10000, "p-40149"), minSubnormal},
      {repeated("0x1.", "0", 10000, "1p-150"), minSubnormal},
      {repeated("0x1", "0", 30000, "p-12_0000"), 1.0f},
      {repeated("0x0.", "0", 3085, "1p123456"), {}},
      {repeated("0x1", "0", 3086, "p-123456"), 0.0f},
  });
}

// Each "_0" adds one digit: 100 decimal zeros are undone by e-100, 100 hex zeros by p-400. The
// last row ends its digits with an underscore and is refused at this length too.
TEST(ParsePriceTest, LongTextsWithUnderscores) {
  expectAll({
      {repeated("1", "_0", 100, "e-100"), 1.0f},
      {repeated("0x1", "_0", 100, "p-400"), 1.0f},
      {repeated("1", "_0", 100, "e-1_00"), 1.0f},
      {repeated("1", "_0", 100, "_e-100"), {}},
  });
}

}  // namespace
}  // namespace pricelist
