#pragma once
// The "Date" value every answer carries.

#include <cstddef>
#include <ctime>
#include <string_view>

namespace pricelist::http {

inline constexpr std::size_t httpDateBytes = 29;  // "Sun, 06 Nov 1994 08:49:37 GMT"

// Writes `t` as an IMF-fixdate in UTC to `out` (httpDateBytes bytes). No
// locale is involved.
void formatHttpDate(std::time_t t, char* out);

// The current time as an IMF-fixdate, formatted at most once per second per
// thread. The view stays valid until the calling thread asks again.
std::string_view currentHttpDate();

// Where an answer's "Date" value comes from: the value for an answer made
// now, valid until the next call. The service reads currentHttpDate; a test
// gives a fixed date so that whole answers can be compared byte for byte.
using dateSource = std::string_view (*)();

}  // namespace pricelist::http
