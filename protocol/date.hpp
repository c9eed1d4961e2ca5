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

}  // namespace pricelist::http
