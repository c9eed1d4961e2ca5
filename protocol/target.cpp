#include "protocol/target.hpp"

#include <array>
#include <cstddef>

#include "base/ascii.hpp"
#include "protocol/byte_classes.hpp"
#include "protocol/percent.hpp"

namespace pricelist::http {

namespace {

constexpr bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool isSchemeByte(char c) {
  return isAlpha(c) || ascii::isDigit(c) || c == '+' || c == '-' || c == '.';
}

// Length of a leading `scheme ":"`, or 0 when the target does not start with one.
// scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )
std::size_t schemeLength(std::string_view target) {
  if (target.empty() || !isAlpha(target[0])) return 0;
  std::size_t i = 1;
  while (i < target.size() && isSchemeByte(target[i])) ++i;
  return i < target.size() && target[i] == ':' ? i + 1 : 0;
}

constexpr std::array<bool, 256> pathKeepTable() {
  std::array<bool, 256> keep{};
  for (int c = 'A'; c <= 'Z'; ++c) keep[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) keep[c] = true;
  for (int c = '0'; c <= '9'; ++c) keep[c] = true;
  for (char c : std::string_view("-._~$&+,/:;=@")) keep[static_cast<unsigned char>(c)] = true;
  return keep;
}
constexpr std::array<bool, 256> pathKeep = pathKeepTable();

constexpr std::array<bool, 256> asciiKeepTable() {
  std::array<bool, 256> keep{};
  for (int c = 0; c < 0x80; ++c) keep[c] = true;
  return keep;
}
constexpr std::array<bool, 256> asciiKeep = asciiKeepTable();

constexpr char upperHex[] = "0123456789ABCDEF";
constexpr char lowerHex[] = "0123456789abcdef";

// A redirect's path and its Location header differ only in which bytes stay
// as they are and in the case of the hex digits, so both go through here.
std::string percentEscape(std::string_view text, const std::array<bool, 256>& keep, const char* hex) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (keep[b]) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(hex[b >> 4]);
      out.push_back(hex[b & 0xF]);
    }
  }
  return out;
}

}  // namespace

// request-target = origin-form / absolute-form / authority-form
//   origin-form    = "/" path [ "?" query ]
//   absolute-form  = scheme ":" [ "//" authority ] path [ "?" query ]
//                    (authority runs to the first "/" or "?"; path may be
//                    empty or not start with "/")
//   authority-form = host ":" port   (only with `connect`; taken whole)
// Every byte must be >= 0x20 and != 0x7F; "#" is an ordinary byte.
std::optional<requestTarget> parseTarget(std::string_view target, bool connect) {
  if (target.empty() || findControlOrTab(target.data(), 0, target.size()) != target.size())
    return std::nullopt;

  std::string_view rest = target;
  if (target[0] != '/') {
    std::size_t scheme = schemeLength(target);
    bool hasAuthority = scheme != 0 && target.substr(scheme, 2) == "//";
    // "host:port" also reads as a scheme followed by a relative path; for
    // CONNECT it is the authority unless an authority is introduced by "//".
    if (connect && !hasAuthority) return requestTarget{};
    if (scheme == 0) return std::nullopt;
    rest = target.substr(scheme);
    if (hasAuthority) {
      // "?" also ends the authority so that "http://host?x" keeps its query.
      std::size_t end = rest.find_first_of("/?", 2);
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    }
  }

  requestTarget result;
  std::string_view rawPath = rest;
  std::size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    rawPath = rest.substr(0, question);
    result.rawQuery = rest.substr(question + 1);
  }
  if (!needsPercentDecoding(rawPath, plusMeans::plus)) {
    result.path.assign(rawPath);
  } else if (!percentDecode(rawPath, plusMeans::plus, result.path)) {
    return std::nullopt;
  }
  return result;
}

bool isCleanPath(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  std::size_t n = path.size();
  std::size_t start = 1;  // first byte of the current segment
  for (std::size_t i = 1; i <= n; ++i) {
    if (i < n && path[i] != '/') continue;
    std::string_view segment = path.substr(start, i - start);
    if (segment.empty()) {
      // Only "/" itself or a single trailing slash may leave an empty segment.
      if (i < n) return false;
    } else if (segment == "." || segment == "..") {
      return false;
    }
    start = i + 1;
  }
  return true;
}

std::string cleanPath(std::string_view path) {
  if (isCleanPath(path)) return std::string(path);

  std::string out;
  out.reserve(path.size() + 2);
  out.push_back('/');
  std::size_t n = path.size();
  std::size_t i = 0;
  while (i < n) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = n;
    std::string_view segment = path.substr(i, end - i);
    if (segment == "..") {
      // `out` is rooted, so the previous segment starts after its last "/";
      // at the root there is nothing to remove.
      std::size_t slash = out.rfind('/');
      out.resize(slash == 0 ? 1 : slash);
    } else if (segment != ".") {
      if (out.size() > 1) out.push_back('/');
      out.append(segment);
    }
    i = end;
  }
  // Only a slash the path really ended in survives; "/list/." loses it.
  if (n > 0 && path.back() == '/' && out.size() > 1) out.push_back('/');
  return out;
}

std::string escapePath(std::string_view path) { return percentEscape(path, pathKeep, upperHex); }

std::string locationValue(std::string_view target) { return percentEscape(target, asciiKeep, lowerHex); }

// Not text/page_escape's escaper on purpose: the redirect body escapes only
// & < > " ', while the page also escapes + and NUL as its template engine does.
void appendHtmlEscaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&': out.append("&amp;"); break;
      case '<': out.append("&lt;"); break;
      case '>': out.append("&gt;"); break;
      case '"': out.append("&#34;"); break;
      case '\'': out.append("&#39;"); break;
      default: out.push_back(c); break;
    }
  }
}

}  // namespace pricelist::http
