#pragma once

#include <string_view>

namespace pricelist::http {

// The standard reason phrase of a status code, "" for an unknown code.
std::string_view reasonPhrase(int code);

// 1xx, 204 and 304 answers carry no body.
constexpr bool statusAllowsBody(int code) {
  return !((code >= 100 && code < 200) || code == 204 || code == 304);
}

}  // namespace pricelist::http
