// Price texts: every text is accepted or refused as the grammar says, and an
// accepted one holds exactly the float that its exact value rounds to (ties
// to even). The reference here works with big integers on the exact
// rational value, so it shares nothing with the library conversion that the
// parser relies on.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "text/parse_price.hpp"

namespace {

using pricelist::fuzz::fail;

// A non-negative integer, 32 bits a limb, least significant first, no zero
// limbs at the top.
class bigNumber {
 public:
  explicit bigNumber(std::uint32_t v = 0) {
    if (v != 0) limbs_.push_back(v);
  }

  // this = this * m + a
  void multiplyAdd(std::uint32_t m, std::uint32_t a) {
    std::uint64_t carry = a;
    for (std::uint32_t& limb : limbs_) {
      std::uint64_t t = std::uint64_t{limb} * m + carry;
      limb = static_cast<std::uint32_t>(t);
      carry = t >> 32;
    }
    if (carry != 0) limbs_.push_back(static_cast<std::uint32_t>(carry));
    trim();
  }

  bigNumber shifted(std::int64_t bits) const {
    bigNumber r;
    if (limbs_.empty()) return r;
    std::size_t whole = static_cast<std::size_t>(bits / 32);
    unsigned part = static_cast<unsigned>(bits % 32);
    r.limbs_.assign(whole, 0);
    std::uint32_t carry = 0;
    for (std::uint32_t limb : limbs_) {
      r.limbs_.push_back(part ? (limb << part) | carry : limb);
      carry = part ? limb >> (32 - part) : 0;
    }
    if (carry != 0) r.limbs_.push_back(carry);
    r.trim();
    return r;
  }

  std::int64_t bitLength() const {
    if (limbs_.empty()) return 0;
    std::uint32_t top = limbs_.back();
    std::int64_t bits = 0;
    while (top != 0) {
      ++bits;
      top >>= 1;
    }
    return static_cast<std::int64_t>(32 * (limbs_.size() - 1)) + bits;
  }

  bool isZero() const { return limbs_.empty(); }

  friend int compare(const bigNumber& a, const bigNumber& b) {
    if (a.limbs_.size() != b.limbs_.size()) return a.limbs_.size() < b.limbs_.size() ? -1 : 1;
    for (std::size_t i = a.limbs_.size(); i-- > 0;) {
      if (a.limbs_[i] != b.limbs_[i]) return a.limbs_[i] < b.limbs_[i] ? -1 : 1;
    }
    return 0;
  }

  // this -= b, where b <= this.
  void subtract(const bigNumber& b) {
    std::int64_t borrow = 0;
    for (std::size_t i = 0; i < limbs_.size(); ++i) {
      std::int64_t t =
          std::int64_t{limbs_[i]} - borrow - (i < b.limbs_.size() ? std::int64_t{b.limbs_[i]} : 0);
      borrow = t < 0;
      limbs_[i] = static_cast<std::uint32_t>(t + (borrow << 32));
    }
    trim();
  }

 private:
  void trim() {
    while (!limbs_.empty() && limbs_.back() == 0) limbs_.pop_back();
  }
  std::vector<std::uint32_t> limbs_;
};

bigNumber powerOfTen(std::int64_t n) {
  bigNumber r(1);
  for (; n >= 9; n -= 9) r.multiplyAdd(1000000000u, 0);
  for (; n > 0; --n) r.multiplyAdd(10, 0);
  return r;
}

// The float nearest to p / q (p > 0), ties to even; nullopt when that
// rounds to 2^128 or beyond.
std::optional<float> nearestFloat(const bigNumber& p, const bigNumber& q) {
  // e = floor(log2(p / q))
  std::int64_t e = p.bitLength() - q.bitLength();
  bool atLeast = e >= 0 ? compare(p, q.shifted(e)) >= 0 : compare(p.shifted(-e), q) >= 0;
  if (!atLeast) --e;
  if (e >= 128) return std::nullopt;
  // Scale so that the 24 significant bits (fewer below the normal range)
  // sit left of the binary point.
  std::int64_t scale = 23 - (e < -126 ? -126 : e);
  bigNumber n = scale > 0 ? p.shifted(scale) : p;
  bigNumber d = scale < 0 ? q.shifted(-scale) : q;
  std::uint32_t quotient = 0;
  for (int bit = 25; bit >= 0; --bit) {
    bigNumber step = d.shifted(bit);
    if (compare(n, step) >= 0) {
      n.subtract(step);
      quotient |= std::uint32_t{1} << bit;
    }
  }
  int half = compare(n.shifted(1), d);
  if (half > 0 || (half == 0 && (quotient & 1) != 0)) ++quotient;
  double value = std::ldexp(static_cast<double>(quotient), static_cast<int>(-scale));
  if (value >= std::ldexp(1.0, 128)) return std::nullopt;
  return static_cast<float>(value);  // exact: at most 24 significant bits, in range
}

bool isDigitOf(char c, bool hex) {
  if (c >= '0' && c <= '9') return true;
  return hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
}

std::uint32_t digitValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint32_t>(c - '0');
  return static_cast<std::uint32_t>((c | 0x20) - 'a' + 10);
}

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// The text read by the grammar, then valued exactly.
std::optional<float> referencePrice(std::string_view text) {
  bool negative = false;
  bool sign = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    sign = true;
    text.remove_prefix(1);
  }
  const std::string word = lowered(text);
  if (word == "inf" || word == "infinity") {
    return negative ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
  }
  if (word == "nan") {
    if (sign) return std::nullopt;
    return std::numeric_limits<float>::quiet_NaN();
  }

  const bool hex = word.size() >= 2 && word[0] == '0' && word[1] == 'x';
  std::string_view body = hex ? text.substr(2) : text;
  std::size_t marker = lowered(body).find(hex ? 'p' : 'e');
  if (hex && marker == std::string_view::npos) return std::nullopt;
  std::string_view mantissa = body.substr(0, marker);
  std::string_view exponentText =
      marker == std::string_view::npos ? std::string_view() : body.substr(marker + 1);

  // Mantissa: digits, at most one point, underscores between two digits
  // (or first in a hex mantissa, right after "0x", before a digit).
  std::string digits;
  std::int64_t fractionDigits = 0;
  int points = 0;
  for (std::size_t i = 0; i < mantissa.size(); ++i) {
    char c = mantissa[i];
    if (isDigitOf(c, hex)) {
      digits.push_back(c);
      if (points) ++fractionDigits;
    } else if (c == '.') {
      ++points;
    } else if (c == '_') {
      bool before = i == 0 ? hex : isDigitOf(mantissa[i - 1], hex);
      bool after = i + 1 < mantissa.size() && isDigitOf(mantissa[i + 1], hex);
      if (!before || !after) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  if (points > 1 || digits.empty()) return std::nullopt;

  // Exponent: [sign] digit *(digit | "_" digit); every digit counts. Past
  // 10^15 it stops growing: the mantissa, no longer than the input, moves
  // the value by fewer binary orders than that, so the answer is the same.
  constexpr std::int64_t exponentSaturation = 1000000000000000;
  std::int64_t exponent = 0;
  if (marker != std::string_view::npos) {
    bool negativeExponent = false;
    if (!exponentText.empty() && (exponentText[0] == '+' || exponentText[0] == '-')) {
      negativeExponent = exponentText[0] == '-';
      exponentText.remove_prefix(1);
    }
    if (exponentText.empty() || !isDigitOf(exponentText[0], false)) return std::nullopt;
    for (std::size_t i = 0; i < exponentText.size(); ++i) {
      char c = exponentText[i];
      if (c == '_') {
        if (!isDigitOf(exponentText[i - 1], false) || i + 1 == exponentText.size() ||
            !isDigitOf(exponentText[i + 1], false)) {
          return std::nullopt;
        }
      } else if (!isDigitOf(c, false)) {
        return std::nullopt;
      } else if (exponent < exponentSaturation) {
        exponent = exponent * 10 + (c - '0');
      }
    }
    if (negativeExponent) exponent = -exponent;
  }

  const float zero = negative ? -0.0f : 0.0f;
  std::size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return zero;
  digits.erase(0, first);
  const auto significant = static_cast<std::int64_t>(digits.size());

  bigNumber p;
  bigNumber q(1);
  for (char c : digits) p.multiplyAdd(hex ? 16 : 10, digitValue(c));
  if (hex) {
    // value = p * 2^k with 2^(bits-1) <= p
    std::int64_t k = exponent - 4 * fractionDigits;
    std::int64_t bits = p.bitLength();
    if (bits - 1 + k >= 128) return std::nullopt;
    if (bits + k <= -150) return zero;  // below 2^-150: nearer zero than the least subnormal
    if (k >= 0) {
      p = p.shifted(k);
    } else {
      q = q.shifted(-k);
    }
  } else {
    // value = p * 10^k with 10^(significant-1) <= p
    std::int64_t k = exponent - fractionDigits;
    if (significant - 1 + k >= 39) return std::nullopt;  // 10^39 > 2^128
    if (significant + k <= -46) return zero;             // 10^-46 < 2^-150
    if (k >= 0) {
      for (std::int64_t i = 0; i < k; ++i) p.multiplyAdd(10, 0);
    } else {
      q = powerOfTen(-k);
    }
  }
  auto magnitude = nearestFloat(p, q);
  if (!magnitude) return std::nullopt;
  return negative ? -*magnitude : *magnitude;
}

bool sameFloat(float a, float b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  std::uint32_t x;
  std::uint32_t y;
  std::memcpy(&x, &a, 4);
  std::memcpy(&y, &b, 4);
  return x == y;  // tells -0 from +0
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = pricelist::fuzz::asView(data, size);
  const std::optional<float> got = pricelist::parsePrice(text);
  const std::optional<float> expected = referencePrice(text);
  if (got.has_value() != expected.has_value()) {
    fail(got ? "accepted, but the grammar refuses it or it overflows" : "refused, but the grammar accepts it",
         text);
  }
  if (got && !sameFloat(*got, *expected)) {
    char detail[96];
    std::snprintf(detail, sizeof detail, "got %a, exact rounding gives %a", static_cast<double>(*got),
                  static_cast<double>(*expected));
    fail("the nearest float, ties to even", text, detail);
  }
  return 0;
}
