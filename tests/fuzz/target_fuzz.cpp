// Request targets and paths: splitting agrees with a plain reading of the
// target forms, the clean form is what a segment stack gives and has none of
// the shapes a clean path must not have, and the redirect escapes read back.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "protocol/target.hpp"

namespace {

using pricelist::fuzz::hexDigit;

using pricelist::fuzz::fail;

std::optional<std::string> percentDecoded(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
    } else if (i + 2 < s.size() && hexDigit(s[i + 1]) >= 0 && hexDigit(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexDigit(s[i + 1]) * 16 + hexDigit(s[i + 2])));
      i += 2;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

struct split {
  std::string path;
  std::string query;
};

// The target forms read one after the other, as a person would.
std::optional<split> referenceSplit(std::string_view t, bool connect) {
  if (t.empty()) return std::nullopt;
  for (char c : t) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return std::nullopt;
  }
  std::string_view rest = t;
  if (t[0] != '/') {
    // scheme ":" ...
    std::size_t colon = t.find(':');
    bool scheme = colon != std::string_view::npos && colon > 0 && isAlpha(t[0]);
    for (std::size_t i = 1; scheme && i < colon; ++i) {
      char c = t[i];
      scheme = isAlpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    }
    bool authority = scheme && t.substr(colon + 1, 2) == "//";
    if (connect && !authority) return split{};
    if (!scheme) return std::nullopt;
    rest = t.substr(colon + 1);
    if (authority) {
      std::size_t end = rest.find_first_of("/?", 2);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
  }
  std::size_t question = rest.find('?');
  auto path = percentDecoded(rest.substr(0, question));
  if (!path) return std::nullopt;
  std::string query =
      question == std::string_view::npos ? std::string() : std::string(rest.substr(question + 1));
  return split{*path, query};
}

// Segments pushed and popped; a slash the path ended in is kept.
std::string referenceClean(std::string_view path) {
  std::vector<std::string_view> stack;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    std::string_view segment =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (segment == "..") {
      if (!stack.empty()) stack.pop_back();
    } else if (!segment.empty() && segment != ".") {
      stack.push_back(segment);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::string out;
  for (std::string_view s : stack) {
    out += "/";
    out += s;
  }
  if (out.empty()) return "/";
  if (path.back() == '/') out += "/";
  return out;
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }
bool endsWith(std::string_view s, std::string_view end) {
  return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

void checkCleanForm(std::string_view input, std::string_view path) {
  const std::string clean = pricelist::http::cleanPath(path);
  if (clean.empty() || clean[0] != '/') fail("the clean form starts with /", input, clean);
  if (contains(clean, "//") || contains(clean, "/./") || contains(clean, "/../")) {
    fail("the clean form has no empty, . or .. segment", input, clean);
  }
  if (endsWith(clean, "/.") || endsWith(clean, "/.."))
    fail("the clean form ends in no . or ..", input, clean);
  if (pricelist::http::cleanPath(clean) != clean) fail("cleaning twice changes nothing", input, clean);
  if (clean != referenceClean(path)) fail("the clean form is the segment stack's", input, clean);

  // The redirect escape keeps only the safe set and reads back to the path.
  const std::string escaped = pricelist::http::escapePath(clean);
  constexpr std::string_view safe = "-._~$&+,/:;=@";
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    char c = escaped[i];
    bool plain = isAlpha(c) || (c >= '0' && c <= '9') || safe.find(c) != std::string_view::npos;
    if (plain) continue;
    bool upperEscape = c == '%' && i + 2 < escaped.size() && hexDigit(escaped[i + 1]) >= 0 &&
                       hexDigit(escaped[i + 2]) >= 0 && !(escaped[i + 1] >= 'a') && !(escaped[i + 2] >= 'a');
    if (!upperEscape) fail("escapePath writes safe bytes or %XX in upper case", input, escaped);
  }
  if (percentDecoded(escaped) != clean) fail("escapePath reads back", input, escaped);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = pricelist::fuzz::asView(data, size);
  if (input.empty()) return 0;
  // The first byte picks CONNECT; the rest is the target.
  const bool connect = (input[0] & 1) != 0;
  const std::string_view target = input.substr(1);

  const auto got = pricelist::http::parseTarget(target, connect);
  const auto expected = referenceSplit(target, connect);
  FUZZ_CHECK(got.has_value() == expected.has_value(), input);
  if (got) {
    FUZZ_CHECK(got->path == expected->path, input, got->path);
    FUZZ_CHECK(got->rawQuery == expected->query, input, got->rawQuery);
    // The query views the caller's bytes rather than a copy.
    FUZZ_CHECK(got->rawQuery.empty() ||
                   (got->rawQuery.data() >= target.data() &&
                    got->rawQuery.data() + got->rawQuery.size() <= target.data() + target.size()),
               input);
    checkCleanForm(input, got->path);
  }
  // Cleaning must hold for any bytes, not only decoded targets.
  checkCleanForm(input, target);

  // The Location value: nothing at or above 0x80 left, all else untouched.
  const std::string location = pricelist::http::locationValue(target);
  std::size_t high = 0;
  for (char c : target) high += static_cast<unsigned char>(c) >= 0x80;
  FUZZ_CHECK(location.size() == target.size() + 2 * high, input, location);
  for (char c : location) FUZZ_CHECK(static_cast<unsigned char>(c) < 0x80, input, location);
  return 0;
}
