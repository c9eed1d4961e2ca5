/*
 * Copies the text before the first byte that needs decoding in one go, then walks the rest byte by
 * byte, giving up at the first bad escape.
 */
#include "protocol/percent.hpp"

#include <cstddef>

#include "base/ascii.hpp"

namespace pricelist::http {

bool percentDecode(std::string_view encoded, plusMeans plus, std::string& out) {
  std::size_t first = plus == plusMeans::plus ? encoded.find('%') : encoded.find_first_of("%+");
  if (first == std::string_view::npos) {
    out.assign(encoded);
    return true;
  }
  // `encoded` must not view `out`'s own text, which is overwritten from here on while `encoded` is
  // still being read.
  out.clear();
  out.reserve(encoded.size());
  out.append(encoded.substr(0, first));
  for (std::size_t i = first; i < encoded.size(); ++i) {
    char c = encoded[i];
    if (c == '+' && plus == plusMeans::space) {
      out.push_back(' ');
      continue;
    }
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    if (i + 2 >= encoded.size()) return false;
    int high = ascii::hexValue(encoded[i + 1]);
    int low = ascii::hexValue(encoded[i + 2]);
    if (high < 0 || low < 0) return false;
    out.push_back(static_cast<char>(high * 16 + low));
    // With the loop's own step this passes both digits, so "%2541" gives "%41", not "A".
    i += 2;
  }
  return true;
}

}  // namespace pricelist::http
