#include "protocol/percent.hpp"

#include <cstddef>

#include "base/ascii.hpp"

namespace pricelist::http {

namespace {

// Index of the first byte decoding changes, or npos. A path looks only for
// "%" (memchr); a query also for "+", in one plain pass, since
// find_first_of("%+") would call memchr on the two-byte set once per byte.
std::size_t firstToDecode(std::string_view text, plusMeans plus) {
  if (plus == plusMeans::plus) return text.find('%');
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' || text[i] == '+') return i;
  }
  return std::string_view::npos;
}

}  // namespace

bool needsPercentDecoding(std::string_view encoded, plusMeans plus) {
  return firstToDecode(encoded, plus) != std::string_view::npos;
}

bool percentDecode(std::string_view encoded, plusMeans plus, std::string& out) {
  std::size_t first = firstToDecode(encoded, plus);
  if (first == std::string_view::npos) {
    out.assign(encoded);
    return true;
  }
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
    i += 2;
  }
  return true;
}

}  // namespace pricelist::http
