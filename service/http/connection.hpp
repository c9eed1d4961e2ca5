#pragma once
// One coroutine per accepted connection: reads request heads, runs the
// router, frames answers and decides when the connection ends.

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "service/http/router.hpp"

namespace pricelist::http {

// Bytes of unread request body dropped so that the connection can carry the
// next request; more than that and the connection closes instead.
inline constexpr std::uint64_t maxSkippedBodyBytes = 262144;

// Serves `socket` until the peer leaves or a rule closes the connection.
// Never throws: socket errors end the connection quietly and a handler that
// throws is logged and ends only its own connection.
asio::awaitable<void> serveConnection(asio::ip::tcp::socket socket, const router& routes);

}  // namespace pricelist::http
