#pragma once
// The list page: its fixed template text and the parsed form it renders from.

#include <string>
#include <string_view>
#include <vector>

namespace pricelist {

// The template "Items": 14 lines, 228 bytes, starting with an empty line.
inline constexpr std::string_view itemTableText =
    "\n"
    "<h1>Items</h1>\n"
    "<table>\n"
    "    <tr>\n"
    "        <th> Item </th>\n"
    "        <th> Price </th>\n"
    "    </tr>\n"
    "    {{ range $k, $v := . }}\n"
    "        <tr>\n"
    "            <td>{{ $k }}</td>\n"
    "            <td>{{ $v }}</td>\n"
    "        </tr>\n"
    "    {{end}}\n"
    "</table>\n";

// A template of the one shape the page needs: text, then a range over the
// entries binding a key and a value variable, whose body is text with the
// two variables inserted, then text.
struct pageTemplate {
  enum class value { key, amount };
  struct piece {
    std::string text;  // written first
    value inserted;    // then this value, escaped
  };

  std::string name;
  std::string head;        // before the range
  std::vector<piece> row;  // the range body, per entry
  std::string rowEnd;      // the range body after its last insertion
  std::string tail;        // after the range
};

// Parses `text` into a template called `name`. Throws std::runtime_error
// naming the template and the line of the fault when the text does not
// parse (an unknown action, a variable not bound by the range, a missing
// {{end}}, unbalanced braces).
pageTemplate parsePageTemplate(std::string_view name, std::string_view text);

// itemTableText, parsed, under the name "Items".
pageTemplate parseItemTable();

}  // namespace pricelist
