/*
 * Checks quote, appendQuoted and isPrintable, which turn arbitrary bytes into a double-quoted form
 * with escapes. Tables fix the expected form for ASCII, valid UTF-8 and malformed UTF-8, and
 * sweeps cover every code point and many short byte strings. Two helpers carry the sweeps: utf8
 * encodes a code point, and unquote reads a quoted form back into bytes, so that a round trip
 * shows whether anything was lost. unquote does not judge whether a character ought to have been
 * escaped; the tables and the code point sweep do that with the help of isPrintable.
 */
#include "text/quote.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <string_view>

namespace pricelist {
namespace {

// Encodes one code point with no range check, so a surrogate would get three bytes as well and
// callers must leave it out. U+20AC, for example, becomes E2 82 AC: the top 4 bits go into the
// lead byte, then 6 bits into each tail byte.
std::string utf8(char32_t c) {
  std::string s;
  if (c < 0x80) {
    s += static_cast<char>(c);
  } else if (c < 0x800) {
    // Shifts bind tighter than | and &, so the shifted value is merged with the marker bits
    // without further parentheses.
    s += static_cast<char>(0xC0 | c >> 6);
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    s += static_cast<char>(0xE0 | c >> 12);
    s += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | c >> 18);
    s += static_cast<char>(0x80 | (c >> 12 & 0x3F));
    s += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  }
  return s;
}

int hexValue(char h) {
  if (h >= '0' && h <= '9') return h - '0';
  if (h >= 'a' && h <= 'f') return h - 'a' + 10;
  return -1;  // upper-case digits are a fault too
}

// Reads the quoted form back into the bytes it stands for, so that tests can
// check that no input byte is lost or altered. Fails the test on any escape
// the quoted form must not contain.
std::string unquote(std::string_view q) {
  std::string bytes;
  EXPECT_GE(q.size(), 2u);
  EXPECT_EQ(q.front(), '"');
  EXPECT_EQ(q.back(), '"');
  if (q.size() < 2) return bytes;
  // With the outer quotes gone, any double quote the loop meets unescaped is an error.
  q = q.substr(1, q.size() - 2);
  for (std::size_t i = 0; i < q.size(); ++i) {
    // Where char is signed, a byte such as C3 would be negative and fail the comparison with 0x20,
    // hence the cast.
    const auto byte = static_cast<unsigned char>(q[i]);
    EXPECT_TRUE(byte >= 0x20 && byte != 0x7F) << "raw control byte in " << q;
    EXPECT_NE(q[i], '"') << "unescaped double quote in " << q;
    if (q[i] != '\\') {
      bytes += q[i];
      continue;
    }
    // Steps from the backslash to the letter that names the escape.
    if (++i == q.size()) {
      // Fatal gtest assertions work only in functions returning void, so a fault is recorded here
      // and the bytes read so far are returned.
      ADD_FAILURE() << "trailing backslash in " << q;
      break;
    }
    const char kind = q[i];
    // Pairs of an escape letter and the byte it stands for. A match counts only at an even index:
    // n is found at 10 and yields the newline at 11, while a raw newline after a backslash is
    // found at 11 and rejected.
    const std::string_view named = "\"\"\\\\a\ab\bt\tn\nv\vf\fr\r";
    if (const auto at = named.find(kind); at != std::string_view::npos && at % 2 == 0) {
      bytes += named[at + 1];
      continue;
    }
    // Each kind has a fixed number of digits, so \xc3A reads as byte C3 followed by the letter A.
    // The second test below makes sure that q[i + k] stays inside the view.
    const std::size_t digits = kind == 'x' ? 2 : kind == 'u' ? 4 : kind == 'U' ? 8 : 0;
    if (digits == 0 || q.size() - i - 1 < digits) {
      ADD_FAILURE() << "bad escape \\" << kind << " in " << q;
      break;
    }
    char32_t value = 0;
    for (std::size_t k = 1; k <= digits; ++k) {
      const int h = hexValue(q[i + k]);
      EXPECT_GE(h, 0) << "bad hex digit in " << q;
      // A bad digit has already failed the test and counts as 0, so that reading can go on.
      value = value << 4 | static_cast<char32_t>(h < 0 ? 0 : h);
    }
    // Leaves i on the last digit; the loop's own ++i moves past it.
    i += digits;
    if (kind == 'x') {
      bytes += static_cast<char>(value);
    } else {
      bytes += utf8(value);
    }
  }
  return bytes;
}

// The views point into string literals, which live as long as the program, so gtest may keep the
// cases. The sv suffix counts an embedded NUL, making "a\0b"sv three bytes long.
struct quoteCase {
  const char* what;
  std::string_view input;
  std::string_view quoted;
};

// gtest finds this through the namespace of quoteCase and shows the label in place of a dump of
// the object.
void PrintTo(const quoteCase& c, std::ostream* os) { *os << c.what; }

class QuoteTable : public ::testing::TestWithParam<quoteCase> {};

TEST_P(QuoteTable, WritesExpectedForm) {
  const quoteCase& c = GetParam();
  EXPECT_EQ(quote(c.input), c.quoted);
  // Reads back the table's own text, not the result of quote, so a mistyped expectation shows up
  // separately.
  EXPECT_EQ(unquote(c.quoted), c.input) << "the expected form itself does not read back";
}

using namespace std::string_view_literals;

// Expected forms are raw literals, so a backslash in them is a real output character: one tab byte
// becomes a backslash and a t. Controls without a letter of their own take \x and two lower-case
// digits.
INSTANTIATE_TEST_SUITE_P(
    AsciiAndControls, QuoteTable,
    ::testing::Values(
        quoteCase{"empty", ""sv, R"("")"sv}, quoteCase{"plain name", "shoes"sv, R"("shoes")"sv},
        quoteCase{"space and apostrophe", "it's a hat"sv, R"("it's a hat")"sv},
        quoteCase{"all printable ascii punctuation", "!#$%&()*+,-./:;<=>?@[]^_`{|}~"sv,
                  R"("!#$%&()*+,-./:;<=>?@[]^_`{|}~")"sv},
        quoteCase{"lone double quote", "\""sv, R"("\"")"sv}, quoteCase{"lone backslash", "\\"sv, R"("\\")"sv},
        quoteCase{"quotes inside text", "say \"hi\\\""sv, R"("say \"hi\\\"")"sv},
        quoteCase{"tab", "a\tb"sv, R"("a\tb")"sv},
        quoteCase{"seven named controls", "\a\b\t\n\v\f\r"sv, R"("\a\b\t\n\v\f\r")"sv},
        quoteCase{"nul byte", "a\0b"sv, R"("a\x00b")"sv}, quoteCase{"byte 01", "\x01"sv, R"("\x01")"sv},
        quoteCase{"escape 1b, lower case", "\x1b[0m"sv, R"("\x1b[0m")"sv},
        quoteCase{"byte 1f", "\x1f"sv, R"("\x1f")"sv}, quoteCase{"delete 7f", "\x7f"sv, R"("\x7f")"sv},
        quoteCase{"price text with newline", "5.00\r\n"sv, R"("5.00\r\n")"sv}));

INSTANTIATE_TEST_SUITE_P(
    ValidUtf8, QuoteTable,
    ::testing::Values(quoteCase{"e acute", "caf\xc3\xa9"sv, "\"caf\xc3\xa9\""sv},
                      quoteCase{"japanese ideographs", "\xe6\x97\xa5\xe6\x9c\xac"sv,
                                "\"\xe6\x97\xa5\xe6\x9c\xac\""sv},
                      quoteCase{"emoji U+1F600", "\xf0\x9f\x98\x80"sv, "\"\xf0\x9f\x98\x80\""sv},
                      quoteCase{"encoded U+FFFD stays", "\xef\xbf\xbd"sv, "\"\xef\xbf\xbd\""sv},
                      quoteCase{"smallest 2-byte U+0080 (Cc)", "\xc2\x80"sv, R"("\u0080")"sv},
                      quoteCase{"next line U+0085", "\xc2\x85"sv, R"("\u0085")"sv},
                      quoteCase{"no-break space U+00A0", "\xc2\xa0"sv, R"("\u00a0")"sv},
                      quoteCase{"soft hyphen U+00AD", "\xc2\xad"sv, R"("\u00ad")"sv},
                      quoteCase{"largest 2-byte U+07FF", "\xdf\xbf"sv, "\"\xdf\xbf\""sv},
                      quoteCase{"smallest 3-byte U+0800", "\xe0\xa0\x80"sv, "\"\xe0\xa0\x80\""sv},
                      quoteCase{"zero width space U+200B",
                                "a\xe2\x80\x8b"
                                "b"sv,
                                R"("a\u200bb")"sv},
                      quoteCase{"line separator U+2028", "\xe2\x80\xa8"sv, R"("\u2028")"sv},
                      quoteCase{"ideographic space U+3000", "\xe3\x80\x80"sv, R"("\u3000")"sv},
                      quoteCase{"last before surrogates U+D7FF", "\xed\x9f\xbf"sv, R"("\ud7ff")"sv},
                      quoteCase{"private use U+E000", "\xee\x80\x80"sv, R"("\ue000")"sv},
                      quoteCase{"byte order mark U+FEFF", "\xef\xbb\xbf"sv, R"("\ufeff")"sv},
                      quoteCase{"noncharacter U+FFFF", "\xef\xbf\xbf"sv, R"("\uffff")"sv},
                      quoteCase{"smallest 4-byte U+10000", "\xf0\x90\x80\x80"sv, "\"\xf0\x90\x80\x80\""sv},
                      quoteCase{"later som U+20C0", "\xe2\x83\x80"sv, R"("\u20c0")"sv},
                      quoteCase{"later emoji U+1F6DC", "\xf0\x9f\x9b\x9c"sv, R"("\U0001f6dc")"sv},
                      quoteCase{"later ideograph U+31350", "\xf0\xb1\x8d\x90"sv, R"("\U00031350")"sv},
                      quoteCase{"language tag U+E0001", "\xf3\xa0\x80\x81"sv, R"("\U000e0001")"sv},
                      quoteCase{"largest U+10FFFF", "\xf4\x8f\xbf\xbf"sv, R"("\U0010ffff")"sv},
                      quoteCase{"mixed run",
                                "ni\xc3\xb1o \xe2\x82\xac"
                                "5\t\xe2\x80\x8f!"sv,
                                "\"ni\xc3\xb1o \xe2\x82\xac"
                                "5\\t\\u200f!\""sv}));

// Each byte of a malformed sequence gets its own \x escape, and decoding resumes early enough to
// keep a valid character behind it: E6 97 E6 97 A5 gives two escapes and then one intact
// character. Over-long forms, surrogates and values above U+10FFFF have well-formed lead and tail
// bits, so only a check of the range rejects them; F4 90 80 80, for instance, would decode to
// U+110000.
INSTANTIATE_TEST_SUITE_P(
    InvalidUtf8, QuoteTable,
    ::testing::Values(
        quoteCase{"byte ff", "\xff"sv, R"("\xff")"sv}, quoteCase{"byte fe", "\xfe"sv, R"("\xfe")"sv},
        quoteCase{"lead f5 above range", "\xf5\x80\x80\x80"sv, R"("\xf5\x80\x80\x80")"sv},
        quoteCase{"lone continuation 80", "a\x80z"sv, R"("a\x80z")"sv},
        quoteCase{"lone continuation bf", "\xbf"sv, R"("\xbf")"sv},
        quoteCase{"over-long 2-byte c0 80", "\xc0\x80"sv, R"("\xc0\x80")"sv},
        quoteCase{"over-long 2-byte c1 bf", "\xc1\xbf"sv, R"("\xc1\xbf")"sv},
        quoteCase{"over-long 3-byte e0 80 80", "\xe0\x80\x80"sv, R"("\xe0\x80\x80")"sv},
        quoteCase{"over-long 3-byte e0 9f bf", "\xe0\x9f\xbf"sv, R"("\xe0\x9f\xbf")"sv},
        quoteCase{"over-long 4-byte f0 80 80 80", "\xf0\x80\x80\x80"sv, R"("\xf0\x80\x80\x80")"sv},
        quoteCase{"over-long 4-byte f0 8f bf bf", "\xf0\x8f\xbf\xbf"sv, R"("\xf0\x8f\xbf\xbf")"sv},
        quoteCase{"surrogate ed a0 80", "\xed\xa0\x80"sv, R"("\xed\xa0\x80")"sv},
        quoteCase{"surrogate ed bf bf", "\xed\xbf\xbf"sv, R"("\xed\xbf\xbf")"sv},
        quoteCase{"above max f4 90 80 80", "\xf4\x90\x80\x80"sv, R"("\xf4\x90\x80\x80")"sv},
        quoteCase{"truncated 3-byte at end", "ab\xe6\x97"sv, R"("ab\xe6\x97")"sv},
        quoteCase{"truncated 2-byte at end", "\xc3"sv, R"("\xc3")"sv},
        quoteCase{"truncated 4-byte at end", "\xf0\x9f\x98"sv, R"("\xf0\x9f\x98")"sv},
        quoteCase{"truncated 3-byte in middle", "a\xe6\x97z"sv, R"("a\xe6\x97z")"sv},
        quoteCase{"truncated then valid", "\xe6\x97\xe6\x97\xa5"sv, "\"\\xe6\\x97\xe6\x97\xa5\""sv},
        quoteCase{"lead then another lead", "\xc3\xc3\xa9"sv, "\"\\xc3\xc3\xa9\""sv},
        quoteCase{"lead then ascii",
                  "\xc3"
                  "A"sv,
                  R"("\xc3A")"sv},
        quoteCase{"4-byte missing its last tail", "\xf0\x9f\x98!"sv, R"("\xf0\x9f\x98!")"sv},
        quoteCase{"valid, invalid, escaped, valid", "\xc3\xa9\xff\t\xc3\xa9"sv,
                  "\"\xc3\xa9\\xff\\t\xc3\xa9\""sv}));

// appendQuoted adds to what the string holds, so several calls can build up one message.
TEST(QuoteAppend, AppendsAfterExistingText) {
  std::string out = "item: ";
  appendQuoted(out, "socks");
  out += ", price: ";
  appendQuoted(out,
               "\xe2\x82\xac"
               "5\n");
  EXPECT_EQ(out,
            "item: \"socks\", price: \"\xe2\x82\xac"
            "5\\n\"");
}

// A view cut in the middle of a character, with the rest of it right behind
// the view's end, must not borrow those bytes.
TEST(QuoteAppend, CutViewEndsWithByteEscapes) {
  // The characters start at offsets 0, 2 and 5 and take 2, 3 and 4 bytes, so substr(5, 3) lacks
  // just the last byte of the third.
  const std::string_view whole = "\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80"sv;
  EXPECT_EQ(quote(whole.substr(0, 1)), R"("\xc3")");
  EXPECT_EQ(quote(whole.substr(2, 2)), R"("\xe6\x97")");
  EXPECT_EQ(quote(whole.substr(2, 1)), R"("\xe6")");
  EXPECT_EQ(quote(whole.substr(5, 3)), R"("\xf0\x9f\x98")");
  EXPECT_EQ(quote(whole.substr(5, 2)), R"("\xf0\x9f")");
  EXPECT_EQ(quote(whole), "\"" + std::string(whole) + "\"");
}

TEST(QuoteAppend, LongInputIsWholeAndReadsBack) {
  // Longer than any small-string buffer, with escapes spread over it, so that
  // growth of `out` in the middle of a run is exercised.
  std::string input;
  for (int i = 0; i < 500; ++i) {
    input += "name-";
    // Runs through all 256 byte values, each placed directly before a valid three-byte character.
    // A lead byte here must be escaped without swallowing the start of that character.
    input += static_cast<char>(i % 256);
    input += "\xe6\x97\xa5";
  }
  const std::string q = quote(input);
  EXPECT_EQ(unquote(q), input);
}

struct printableCase {
  char32_t c;
  bool printable;
};

class PrintableBoundary : public ::testing::TestWithParam<printableCase> {};

// Values above U+10FFFF are asked for as well and must give false, so isPrintable has to accept
// any char32_t.
TEST_P(PrintableBoundary, MatchesUnicode13) {
  const printableCase& p = GetParam();
  // The cast prints a number; C++20 deletes operator<< for char32_t on narrow streams.
  EXPECT_EQ(isPrintable(p.c), p.printable) << std::hex << "U+" << static_cast<unsigned long>(p.c);
}

// Many rows sit on the two sides of an edge, such as U+9FFC and U+9FFD, so a range that is off by
// one fails. Of the spaces listed, U+0020 alone is printable.
INSTANTIATE_TEST_SUITE_P(
    Boundaries, PrintableBoundary,
    ::testing::Values(
        printableCase{0x001F, false}, printableCase{0x0020, true}, printableCase{0x0027, true},
        printableCase{0x007E, true}, printableCase{0x007F, false}, printableCase{0x0085, false},
        printableCase{0x009F, false}, printableCase{0x00A0, false}, printableCase{0x00A1, true},
        printableCase{0x00AC, true}, printableCase{0x00AD, false}, printableCase{0x00AE, true},
        printableCase{0x07FF, true}, printableCase{0x0800, true}, printableCase{0x061B, true},
        printableCase{0x061C, false}, printableCase{0x061D, false}, printableCase{0x061E, true},
        printableCase{0x1680, false}, printableCase{0x200A, false}, printableCase{0x200B, false},
        printableCase{0x200F, false}, printableCase{0x2010, true}, printableCase{0x2028, false},
        printableCase{0x2029, false}, printableCase{0x202F, false}, printableCase{0x205F, false},
        printableCase{0x2060, false}, printableCase{0x20BF, true}, printableCase{0x20C0, false},
        printableCase{0x3000, false}, printableCase{0x4E00, true}, printableCase{0x9FFC, true},
        printableCase{0x9FFD, false}, printableCase{0xD7FB, true}, printableCase{0xD7FC, false},
        printableCase{0xD7FF, false}, printableCase{0xD800, false}, printableCase{0xDFFF, false},
        printableCase{0xE000, false}, printableCase{0xF8FF, false}, printableCase{0xF900, true},
        printableCase{0xFEFF, false}, printableCase{0xFFFD, true}, printableCase{0xFFFE, false},
        printableCase{0xFFFF, false}, printableCase{0x10000, true}, printableCase{0x1F600, true},
        printableCase{0x1F6D7, true}, printableCase{0x1F6D8, false}, printableCase{0x1F6DC, false},
        printableCase{0x1F972, true}, printableCase{0x1FAD6, true}, printableCase{0x1FAD7, false},
        printableCase{0x2FFFD, false}, printableCase{0x30000, true}, printableCase{0x3134A, true},
        printableCase{0x3134B, false}, printableCase{0x31350, false}, printableCase{0xE0001, false},
        printableCase{0xE0100, true}, printableCase{0xE01EF, true}, printableCase{0xE01F0, false},
        printableCase{0x10FFFF, false}, printableCase{0x110000, false}, printableCase{0xFFFFFFFF, false}));

// The total catches an error inside a range that the boundary rows do not touch, though two
// opposite errors could cancel out.
TEST(PrintableSet, HoldsUnicode13Count) {
  std::size_t count = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) count += isPrintable(c) ? 1 : 0;
  EXPECT_EQ(count, 143680u);
}

// Every scalar value, encoded, must decode to itself: printable ones come out
// as their own bytes, the others as the escape of their code point.
TEST(PrintableSet, EveryCodePointQuotesByItsClass) {
  // The longest form, \U and eight digits between quotes, takes 12 characters and a terminating
  // NUL.
  char escape[16];
  std::size_t mismatches = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    // Surrogates have no valid UTF-8 form: quote would escape their three bytes one by one, not as
    // a code point.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const std::string encoded = utf8(c);
    std::string expected;
    // Must come before the isPrintable branch, which would expect these two without a backslash.
    if (c == '"' || c == '\\') {
      expected = "\"\\" + encoded + "\"";
    } else if (isPrintable(c)) {
      expected = "\"" + encoded + "\"";
    } else if (c >= 0x07 && c <= 0x0D) {
      // The letters are in code order from 07 to 0D, so U+000A picks index 3, the n.
      expected = std::string("\"\\") + "abtnvfr"[c - 0x07] + "\"";
    } else {
      const auto value = static_cast<unsigned long>(c);
      // The limit is 0x80, not 0x100: from there on a code point takes several bytes, and \x would
      // name only one.
      if (c < 0x80) {
        std::snprintf(escape, sizeof escape, "\"\\x%02lx\"", value);
      } else if (c < 0x10000) {
        std::snprintf(escape, sizeof escape, "\"\\u%04lx\"", value);
      } else {
        std::snprintf(escape, sizeof escape, "\"\\U%08lx\"", value);
      }
      expected = escape;
    }
    // Because of &&, the counter moves only on a mismatch. All mismatches are counted but just
    // five are printed, as a broken rule could otherwise produce hundreds of thousands of
    // messages.
    if (quote(encoded) != expected && ++mismatches <= 5) {
      ADD_FAILURE() << "U+" << std::hex << static_cast<unsigned long>(c) << ": " << quote(encoded)
                    << " != " << expected;
    }
  }
  EXPECT_EQ(mismatches, 0u);
}

// Every input of one or two bytes, and random runs of bytes that sit near
// UTF-8 boundaries, read back unchanged from their quoted form.
TEST(QuoteRoundTrip, ShortAndRandomInputsReadBack) {
  for (int a = 0; a < 256; ++a) {
    const std::string one(1, static_cast<char>(a));
    // ASSERT stops at the first input that does not read back, which keeps a general fault from
    // flooding the log.
    ASSERT_EQ(unquote(quote(one)), one) << a;
    for (int b = 0; b < 256; ++b) {
      const std::string two = one + static_cast<char>(b);
      ASSERT_EQ(unquote(quote(two)), two) << a << ' ' << b;
    }
  }
  // Besides ASCII and its escapes, these are bytes at which validity changes: after E0, for
  // example, 9F makes an over-long form and A0 a valid one. Evenly drawn bytes would seldom form
  // such near misses.
  const unsigned char alphabet[] = {0x00, 0x09, 0x22, 0x41, 0x5C, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0,
                                    0xBF, 0xC0, 0xC2, 0xDF, 0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF};
  // The fixed seed repeats the same engine output on each run, so a failure can be reproduced with
  // the same standard library; the distributions may differ between libraries.
  std::mt19937 random(20240601);
  // Both bounds are inclusive, and sizeof equals the element count because each element is one
  // byte.
  std::uniform_int_distribution<std::size_t> pick(0, sizeof alphabet - 1);
  std::uniform_int_distribution<int> length(1, 12);
  for (int i = 0; i < 100000; ++i) {
    std::string input;
    // The length is drawn once, when the loop starts, and is at least 1.
    for (int n = length(random); n > 0; --n) input += static_cast<char>(alphabet[pick(random)]);
    ASSERT_EQ(unquote(quote(input)), input);
  }
}

}  // namespace
}  // namespace pricelist
