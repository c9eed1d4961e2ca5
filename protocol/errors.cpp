/*
 * Holds ready-made HTTP/1.1 answers for refused request heads and picks one by the head's status.
 * The views point at string literals, so they stay valid for the whole run.
 */
#include "protocol/errors.hpp"

namespace pricelist::http {

namespace {

// Adjacent literals are joined at compile time, so both arguments must be string literals. There
// is no Content-Length: the body ends where the connection closes, so the sender has to close it
// after the answer.
#define PRICELIST_FIXED(status, body)               \
  "HTTP/1.1 " status                                \
  "\r\nContent-Type: text/plain; charset=utf-8\r\n" \
  "Connection: close\r\n\r\n" body

// The status text doubles as the body, after the blank line.
#define PRICELIST_FIXED_SAME(status) PRICELIST_FIXED(status, status)

constexpr std::string_view tooLarge = PRICELIST_FIXED_SAME("431 Request Header Fields Too Large");
constexpr std::string_view badCoding =
    PRICELIST_FIXED("501 Not Implemented", "Unsupported transfer encoding");
constexpr std::string_view badVersion =
    PRICELIST_FIXED_SAME("505 HTTP Version Not Supported: unsupported protocol version");
constexpr std::string_view missingHost =
    PRICELIST_FIXED_SAME("400 Bad Request: missing required Host header");
constexpr std::string_view malformedHost = PRICELIST_FIXED_SAME("400 Bad Request: malformed Host header");
constexpr std::string_view badName = PRICELIST_FIXED_SAME("400 Bad Request: invalid header name");
constexpr std::string_view badValue = PRICELIST_FIXED_SAME("400 Bad Request: invalid header value");
constexpr std::string_view badRequest = PRICELIST_FIXED_SAME("400 Bad Request");

#undef PRICELIST_FIXED_SAME
#undef PRICELIST_FIXED

}  // namespace

std::string_view fixedAnswer(headStatus status) {
  switch (status) {
    case headStatus::tooLarge: return tooLarge;
    case headStatus::badTransferCoding: return badCoding;
    case headStatus::badVersion: return badVersion;
    case headStatus::missingHost: return missingHost;
    case headStatus::malformedHost: return malformedHost;
    case headStatus::badHeaderName: return badName;
    case headStatus::badHeaderValue: return badValue;
    // Neither has a text of its own: both leave the switch for the plain 400, as would a value
    // outside the enum.
    case headStatus::complete:
    case headStatus::malformed: break;
  }
  return badRequest;
}

}  // namespace pricelist::http
