#pragma once
// The fixed answers to requests that cannot be read: a status line,
// Content-Type, "Connection: close" and a short plain-text body. They carry no
// Date and no Content-Length, since the body ends where the connection does.
// The connection core appends one to its output, behind any answers to earlier
// requests still going out, and ends the connection once all of it is sent:
// it closes, except after the 431 for a head too large, where it half-closes
// and lingers so that a client still sending that head reads the answer
// instead of having the connection reset under it.

#include <string_view>

#include "protocol/request_head.hpp"

namespace pricelist::http {

// The whole answer block for a failed head (any status but `complete`).
std::string_view fixedAnswer(headStatus status);

}  // namespace pricelist::http
