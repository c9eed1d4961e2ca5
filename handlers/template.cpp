/*
 * Cuts a template text, in one pass, into fixed pieces around two kinds of insertion. parse()
 * pulls actions from next(), which returns each {{ }} with the text before it, and accepts them in
 * one order: range, insertions, end. Everything cut along the way is a view into the caller's text
 * and becomes a string only on entering the result. The first fault throws, so no half-filled
 * template gets out.
 */
#include "handlers/template.hpp"

#include <algorithm>
#include <stdexcept>

#include "base/ascii.hpp"

namespace pricelist {

namespace {

// An action may be spread over lines: spaces, tabs and LF around its words
// are not part of them. CR is.
std::string_view trim(std::string_view s) {
  return ascii::trimIf(s, [](char c) { return ascii::isOws(c) || c == '\n'; });
}

struct action {
  std::string_view textBefore;
  std::string_view body;  // trimmed contents of {{ }}
  int line;
};

class parser {
 public:
  parser(std::string_view name, std::string_view text) : name_(name), text_(text) {}

  // Good for one call: pos_ and done_ move forward and are not reset.
  pageTemplate parse() {
    pageTemplate t;
    t.name = std::string(name_);
    action range = next();
    if (done_) {
      fail(1, "no range action");
    }
    t.head = std::string(range.textBefore);
    // range $k, $v := .
    std::string_view r = range.body;
    // The space belongs to the match, so a tab or LF right after "range" is refused; so is a bare
    // "range", whose trailing space trim() has removed.
    if (r.substr(0, 6) != "range ") fail(range.line, "unexpected action \"" + std::string(r) + "\"");
    r = trim(r.substr(6));
    std::size_t comma = r.find(',');
    std::size_t assign = r.find(":=");
    // For "$k, $v := ." the comma is at 2 and ":=" at 7, leaving "$k", "$v" and ".". A comma after
    // ":=" must fail here, or the length taken for the value name would wrap around.
    if (comma == std::string_view::npos || assign == std::string_view::npos || assign < comma ||
        trim(r.substr(assign + 2)) != ".") {
      fail(range.line, "malformed range \"" + std::string(range.body) + "\"");
    }
    keyVar_ = trim(r.substr(0, comma));
    valueVar_ = trim(r.substr(comma + 1, assign - comma - 1));
    // With equal names the key branch below would catch both insertions and the amount would not
    // appear.
    if (!isVariable(keyVar_) || !isVariable(valueVar_) || keyVar_ == valueVar_) {
      fail(range.line, "malformed range variables");
    }
    for (;;) {
      action a = next();
      if (done_) fail(a.line, "unexpected EOF: range has no {{end}}");
      if (a.body == "end") {
        t.rowEnd = std::string(a.textBefore);
        break;
      }
      if (a.body == keyVar_) {
        t.row.push_back({std::string(a.textBefore), pageTemplate::value::key});
      } else if (a.body == valueVar_) {
        t.row.push_back({std::string(a.textBefore), pageTemplate::value::amount});
      } else {
        fail(a.line, "undefined or unsupported action \"" + std::string(a.body) + "\"");
      }
    }
    action last = next();
    if (!done_) fail(last.line, "unexpected action \"" + std::string(last.body) + "\" after {{end}}");
    t.tail = std::string(last.textBefore);
    return t;
  }

 private:
  static bool isVariable(std::string_view v) {
    return v.size() >= 2 && v[0] == '$' && std::all_of(v.begin() + 1, v.end(), [](char c) {
             return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
           });
  }

  // The next action and the text before it; at the end, done_ is set and
  // textBefore holds the rest.
  action next() {
    std::size_t open = text_.find("{{", pos_);
    std::size_t close = text_.find("}}", pos_);
    action a;
    if (open == std::string_view::npos) {
      a.line = lineAt(text_.size());
      if (close != std::string_view::npos) fail(lineAt(close), "unexpected \"}}\"");
      a.textBefore = text_.substr(pos_);
      pos_ = text_.size();
      done_ = true;
      return a;
    }
    // Without any "}}", close is npos, the largest value, so this test passes and the next one
    // reports the unclosed action.
    if (close < open) fail(lineAt(close), "unexpected \"}}\"");
    std::size_t end = text_.find("}}", open + 2);
    if (end == std::string_view::npos) fail(lineAt(open), "unclosed action");
    a.textBefore = text_.substr(pos_, open - pos_);
    a.body = trim(text_.substr(open + 2, end - open - 2));
    a.line = lineAt(open);
    pos_ = end + 2;
    return a;
  }

  // Counts from the start of the text on each call; the line of an action is that of its opening
  // braces.
  int lineAt(std::size_t at) const {
    return 1 +
           static_cast<int>(std::count(text_.begin(), text_.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
  }

  [[noreturn]] void fail(int line, const std::string& what) const {
    throw std::runtime_error("template: " + std::string(name_) + ":" + std::to_string(line) + ": " + what);
  }

  std::string_view name_;
  std::string_view text_;
  std::size_t pos_ = 0;
  bool done_ = false;
  std::string_view keyVar_;
  std::string_view valueVar_;
};

}  // namespace

pageTemplate parsePageTemplate(std::string_view name, std::string_view text) {
  return parser(name, text).parse();
}

pageTemplate parseItemTable() { return parsePageTemplate("Items", itemTableText); }

}  // namespace pricelist
