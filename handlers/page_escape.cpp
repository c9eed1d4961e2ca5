/*
 * Copies text in runs, breaking a run only at a byte the table marks, to put an HTML entity in its
 * place, or U+FFFD for NUL.
 */
#include "handlers/page_escape.hpp"

#include <array>

namespace pricelist {

namespace {

constexpr std::array<bool, 256> needsEscape = [] {
  std::array<bool, 256> t{};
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
    // Of the marked bytes only '>' is left; one added to needsEscape needs its own case.
    default: return "&gt;";
  }
}

}  // namespace

void appendPageEscaped(std::string& out, std::string_view text) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!needsEscape[static_cast<unsigned char>(text[i])]) continue;
    out.append(text.data() + run, i - run);
    out.append(replacement(text[i]));
    run = i + 1;
  }
  out.append(text.data() + run, text.size() - run);
}

}  // namespace pricelist
