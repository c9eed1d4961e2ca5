// The list page escaper: no character that HTML or a form decoder could read
// as markup is left raw, and the output un-escapes to the input (NUL, which
// becomes U+FFFD, being the one change).

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "text/page_escape.hpp"

namespace {

// The entities the escaper may write, and what each stands for.
constexpr struct {
  std::string_view entity;
  char byte;
} entities[] = {{"&amp;", '&'}, {"&lt;", '<'},   {"&gt;", '>'},
                {"&#34;", '"'}, {"&#39;", '\''}, {"&#43;", '+'}};

// Undoes the escaping; false when a raw <, >, ", ', +, NUL or an "&" that
// starts none of the entities above appears.
bool unescape(std::string_view escaped, std::string& out) {
  for (std::size_t i = 0; i < escaped.size();) {
    char c = escaped[i];
    if (c == '<' || c == '>' || c == '"' || c == '\'' || c == '+' || c == '\0') return false;
    if (c != '&') {
      out.push_back(c);
      ++i;
      continue;
    }
    bool known = false;
    for (const auto& e : entities) {
      if (escaped.substr(i, e.entity.size()) == e.entity) {
        out.push_back(e.byte);
        i += e.entity.size();
        known = true;
        break;
      }
    }
    if (!known) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = pricelist::fuzz::asView(data, size);

  // Appends: text already in the buffer stays as it was.
  const std::string_view prefix = "<td>";
  std::string out(prefix);
  pricelist::appendPageEscaped(out, input);
  FUZZ_CHECK(out.compare(0, prefix.size(), prefix) == 0, input, out);
  const std::string_view escaped = std::string_view(out).substr(prefix.size());

  std::string expected;
  for (char c : input) {
    if (c == '\0') {
      expected += "\xEF\xBF\xBD";
    } else {
      expected.push_back(c);
    }
  }
  std::string back;
  FUZZ_CHECK(unescape(escaped, back), input, escaped);
  FUZZ_CHECK(back == expected, input, escaped);
  return 0;
}
