#pragma once
// Serving one accepted connection: reads request heads, runs the router,
// frames answers and decides when the connection ends. A connection is a
// coroutine only while a request is in flight; idle, it is a pending read.

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "http/router.hpp"

namespace pricelist::http {

// Sockets bound to one event loop: no type-erased executor on the hot path.
using connectionSocket = asio::basic_stream_socket<asio::ip::tcp, asio::io_context::executor_type>;

// Starts serving `socket` on its event loop, until the peer leaves or a rule
// closes the connection; returns at once. Socket errors end the connection
// quietly; a handler that throws is logged and ends only its own connection.
void serveConnection(connectionSocket socket, const router& routes);

}  // namespace pricelist::http
