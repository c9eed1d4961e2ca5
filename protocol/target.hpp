#pragma once
// The request target: split into path and raw query, the path decoded and
// put in clean form, and the two escaped forms a redirect needs.

#include <optional>
#include <string>
#include <string_view>

namespace pricelist::http {

struct requestTarget {
  std::string path;           // percent-decoded; "+" stays "+"
  std::string_view rawQuery;  // after the first "?", undecoded; views the input
};

// Splits a request target as sent. Accepts origin form ("/p?q"), absolute
// form ("scheme://authority/p?q": scheme and authority dropped, empty path
// when no "/" follows the authority) and, when `connect` is set, the
// authority form ("host:port", empty path). "#" has no special meaning.
// nullopt (malformed) for: an empty target, any byte below 0x20 or 0x7F, a
// target without scheme not starting with "/", a "%" in the path not followed
// by two hex digits. A bad "%" in the query is not an error. The caller
// handles the "*" target before calling this.
std::optional<requestTarget> parseTarget(std::string_view target, bool connect);

// The clean form of a decoded path: empty -> "/"; a leading "/" added;
// runs of "/" collapsed; "." segments removed; ".." removes itself and the
// segment before it (dropped at the root); a trailing slash the path ended
// in stays unless the result is "/" (one left by a final "." or ".." does not).
// Example: "/a/../list/." -> "/list"; "/./list/" -> "/list/".
std::string cleanPath(std::string_view path);

// True when `path` is its own clean form: starts with "/", no empty segment
// except the final one after a trailing slash, no "." or ".." segment. Lets
// the router skip building the clean form for the common request.
// Example: "/list" -> true; "/a//b", "/a/./b", "list" -> false.
bool isCleanPath(std::string_view path);

// Percent-encodes a clean path for a redirect target: every byte other than
// A-Z a-z 0-9 - . _ ~ $ & + , / : ; = @ becomes "%XX" (upper-case hex).
std::string escapePath(std::string_view path);

// The "Location" value for a redirect target: every byte >= 0x80 written as
// "%xx" (lower-case hex), all others unchanged.
std::string locationValue(std::string_view target);

// Appends `text` with & < > " ' written as &amp; &lt; &gt; &#34; &#39;; all
// other bytes, those >= 0x80 included, unchanged. Used for the redirect body.
void appendHtmlEscaped(std::string& out, std::string_view text);

}  // namespace pricelist::http
