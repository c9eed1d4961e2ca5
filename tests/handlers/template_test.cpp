/*
 * Checks how a page template text is taken apart into a head, one repeated row and a tail, with
 * the row as a list of literal texts that each name the value inserted after them. One test pins
 * the built-in item table byte for byte, another the whitespace allowed inside actions, and the
 * last the exact message for each kind of broken text.
 */
#include "handlers/template.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace pricelist {
namespace {

TEST(PageTemplate, ItemTableSplitsIntoHeadRowAndTail) {
  // The sizes cross-check the split: head 96, row texts 76 and tail 10 make 182 literal bytes, so
  // 46 of the 228 are never output as text.
  EXPECT_EQ(itemTableText.size(), 228u);
  pageTemplate t = parseItemTable();
  EXPECT_EQ(t.name, "Items");
  EXPECT_EQ(t.head,
            "\n<h1>Items</h1>\n<table>\n    <tr>\n        <th> Item </th>\n        <th> Price </th>\n"
            "    </tr>\n    ");
  EXPECT_EQ(t.head.size(), 96u);
  ASSERT_EQ(t.row.size(), 2u);
  EXPECT_EQ(t.row[0].text, "\n        <tr>\n            <td>");
  EXPECT_EQ(t.row[0].inserted, pageTemplate::value::key);
  EXPECT_EQ(t.row[1].text, "</td>\n            <td>");
  EXPECT_EQ(t.row[1].inserted, pageTemplate::value::amount);
  EXPECT_EQ(t.rowEnd, "</td>\n        </tr>\n    ");
  EXPECT_EQ(t.row[0].text.size() + t.row[1].text.size() + t.rowEnd.size(), 76u);
  EXPECT_EQ(t.tail, "\n</table>\n");
}

// Inside an action, spaces, tabs and LFs around its words are not part of
// them; a CR is.
TEST(PageTemplate, ActionsMaySpreadOverLines) {
  pageTemplate t = parsePageTemplate("T", "a{{\trange $k,\n$v :=\n.\n}}<{{\n $k\t}}|{{ $v }}>{{ end\n}}z");
  EXPECT_EQ(t.head, "a");
  ASSERT_EQ(t.row.size(), 2u);
  EXPECT_EQ(t.row[0].inserted, pageTemplate::value::key);
  EXPECT_EQ(t.row[1].inserted, pageTemplate::value::amount);
  EXPECT_EQ(t.rowEnd, ">");
  EXPECT_EQ(t.tail, "z");
  EXPECT_THROW(parsePageTemplate("T", "{{ range $k, $v := . }}{{ $k\r }}{{end}}"), std::runtime_error);
}

TEST(PageTemplate, BrokenTextsFailWithTheirLine) {
  struct row {
    const char* text;
    const char* message;
  };
  const row rows[] = {
      {"no actions at all", "template: T:1: no range action"},
      {"a\n{{ range $k, $v := . }}{{ $k }}", "template: T:2: unexpected EOF: range has no {{end}}"},
      {"{{ range $k, $v := . }}{{ $x }}{{end}}", "template: T:1: undefined or unsupported action \"$x\""},
      {"{{ if . }}{{end}}", "template: T:1: unexpected action \"if .\""},
      {"{{ range $k $v := . }}{{end}}", "template: T:1: malformed range \"range $k $v := .\""},
      {"{{ range $k, $v := . }}{{end}}\n{{ $k }}", "template: T:2: unexpected action \"$k\" after {{end}}"},
      {"{{ range $k, $v := . }}{{ $k }\n{{end}}",
       "template: T:1: undefined or unsupported action \"$k }\n{{end\""},
      {"x }}", "template: T:1: unexpected \"}}\""},
  };
  for (const auto& r : rows) {
    try {
      // Reaching the next statement means nothing was thrown, which has to count as a failure.
      parsePageTemplate("T", r.text);
      ADD_FAILURE() << "parsed: " << r.text;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), r.message) << r.text;
    }
  }
}

}  // namespace
}  // namespace pricelist
