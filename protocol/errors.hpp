#pragma once
// The fixed answers to requests that cannot be read. Each is written straight
// to the connection, which is then closed; they carry no Date and no length.

#include <string_view>

#include "protocol/request_head.hpp"

namespace pricelist::http {

// The whole answer block for a failed head (any status but `complete`).
std::string_view fixedAnswer(headStatus status);

}  // namespace pricelist::http
