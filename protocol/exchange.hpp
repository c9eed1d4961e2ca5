#pragma once
// The facts of one exchange that follow from its request head alone: how the
// answer is framed, whether the connection may carry another request, and
// what may be done with a body nobody reads.

#include <cstdint>

#include "protocol/request_head.hpp"

namespace pricelist::http {

// Bytes of unread request body dropped so that the connection can carry the
// next request; more than that and the connection closes instead.
inline constexpr std::uint64_t maxDroppedBodyBytes = 262144;
// An OPTIONS request for "*" may drop this much more of its body.
inline constexpr std::uint64_t optionsBodyBytes = 4096;

enum class bodyKind : unsigned char { none, length, chunked };

struct exchangeFacts {
  bool http11 = true;        // HTTP/1.1 or later: "HTTP/1.1" status line, chunking
  bool headMethod = false;   // HEAD: headers of the matching GET, no body
  bool close = false;        // the connection closes after this answer
  bool keepAlive10 = false;  // HTTP/1.0 asked for keep-alive
  bodyKind body = bodyKind::none;
  // The body must not be read: the client waits for a "100 Continue" that
  // never comes, or expects something we do not do.
  bool noDrop = false;
  bool asterisk = false;      // the target is "*", which is no path
  bool expectFailed = false;  // an Expect we cannot meet: answered 417
  std::uint64_t dropAllowance = maxDroppedBodyBytes;
};

exchangeFacts factsOf(const requestHead& h);

}  // namespace pricelist::http
