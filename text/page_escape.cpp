/*
 * Copies text in runs of unflagged bytes, swapping each flagged byte for its replacement; the
 * string version makes room for the worst case, then trims.
 */
#include "text/page_escape.hpp"

#include <array>
#include <cstring>

namespace pricelist {

namespace {

// Wider than the redirect body's escaper in http/target.cpp on purpose: the
// page follows its template engine's rules, which also cover + and NUL.
constexpr std::array<bool, 256> needsEscape = [] {
  std::array<bool, 256> t{};
  // The explicit length 7 keeps the leading NUL, where a view built without it would end.
  for (unsigned char c : std::string_view("\0\"&'+<>", 7)) t[c] = true;
  return t;
}();

std::string_view replacement(char c) {
  switch (c) {
    case '\0': return "\xEF\xBF\xBD";
    case '"': return "&#34;";
    case '&': return "&amp;";
    case '\'': return "&#39;";
    case '+': return "&#43;";
    case '<': return "&lt;";
    // Only '>' gets here, as the caller passes flagged bytes only; a newly flagged byte needs its
    // own case.
    default: return "&gt;";
  }
}

}  // namespace

std::size_t pageEscapeInto(char* out, std::string_view text) {
  char* at = out;
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!needsEscape[static_cast<unsigned char>(text[i])]) continue;
    std::memcpy(at, text.data() + run, i - run);
    at += i - run;
    std::string_view r = replacement(text[i]);
    std::memcpy(at, r.data(), r.size());
    at += r.size();
    run = i + 1;
  }
  std::memcpy(at, text.data() + run, text.size() - run);
  at += text.size() - run;
  return static_cast<std::size_t>(at - out);
}

void appendPageEscaped(std::string& out, std::string_view text) {
  std::size_t before = out.size();
  // "a<b" grows out by 15 bytes, then trims that to 6. Growth may reallocate, so text must not
  // view out.
  out.resize(before + pageEscapedMaxBytes(text.size()));
  out.resize(before + pageEscapeInto(out.data() + before, text));
}

}  // namespace pricelist
