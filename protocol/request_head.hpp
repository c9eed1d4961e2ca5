#pragma once
// Request heads, parsed in place: every view points into the caller's buffer.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace pricelist::http {

// Request line and header field lines together may hold this many bytes.
inline constexpr std::size_t maxHeadBytes = 1052672;  // 1 MiB + 4096

enum class headStatus {
  complete,
  tooLarge,           // 431
  badTransferCoding,  // 501: a Transfer-Encoding other than exactly "chunked"
  badVersion,         // 505: major version other than 1 (the HTTP/2 preface excepted)
  missingHost,        // 400: HTTP/1.1 or later without Host, CONNECT excepted
  malformedHost,      // 400: one Host value with a byte outside the host set
  badHeaderName,      // 400: a field name that is not a token
  badHeaderValue,     // 400: a control byte other than HTAB in a field value
  malformed,          // 400: anything else
};

struct headerField {
  std::string_view name;   // as sent
  std::string_view value;  // leading and trailing SP/HTAB removed
};

struct requestHead {
  std::string_view method;
  std::string_view target;
  int major = 1;
  int minor = 1;
  std::vector<headerField> fields;  // in order of arrival; capacity is reused

  // Framing and connection facts derived from the fields.
  bool chunked = false;  // Transfer-Encoding: chunked
  std::optional<std::uint64_t> contentLength;
  bool connectionClose = false;      // a "close" token in any Connection field
  bool connectionKeepAlive = false;  // a "keep-alive" token
  bool expectContinue = false;       // an Expect of exactly "100-continue" (any case)
  bool expectOther = false;          // any other Expect value

  // "PRI * HTTP/2.0": the connection preface of HTTP/2, read as a request.
  bool http2Preface() const { return major == 2 && method == "PRI" && target == "*"; }
  // HTTP/1.1 and later.
  bool atLeast11() const { return major > 1 || (major == 1 && minor >= 1); }
};

// Finds the end of a request head in a buffer that grows between calls.
// `scanned` carries progress (start it at 0) so each byte is looked at once.
// Leading empty lines are skipped. Returns the length of the head, its final
// empty line included, or 0 when the buffer holds no complete head yet.
// Line ends are CRLF or a bare LF.
std::size_t findHeadEnd(std::string_view bytes, std::size_t& scanned);

// True when a buffer of `buffered` bytes in which findHeadEnd found no end can
// no longer hold a head within maxHeadBytes: at most the "\r" of the final
// empty line may still be pending, so the caller answers tooLarge at once.
constexpr bool headCannotFit(std::size_t buffered) { return buffered > maxHeadBytes + 1; }

// Parses one complete head (`bytes` is exactly what findHeadEnd measured).
// request-line = method SP request-target SP "HTTP/" DIGIT "." DIGIT
// field-line  = token ":" OWS field-value OWS
// Checks the request line first, then each field in order, then Host,
// Transfer-Encoding and Content-Length. The target is not examined beyond
// holding no SP. On anything but `complete`, `head` is left partly filled.
headStatus parseRequestHead(std::string_view bytes, requestHead& head);

}  // namespace pricelist::http
