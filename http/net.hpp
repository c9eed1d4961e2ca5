#pragma once
// Small pieces shared by the listener and the connections.

#include <string>

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>

namespace pricelist::http {

// Completion token for awaited socket operations: errors come back as values,
// since a peer that leaves is ordinary and no reason to throw.
inline constexpr auto noThrow = asio::experimental::as_tuple(asio::use_awaitable);

// "127.0.0.1:8000", "[::1]:8000": the form of addresses in log and error texts.
inline std::string endpointText(const asio::ip::tcp::endpoint& ep) {
  std::string addr = ep.address().to_string();
  if (ep.address().is_v6()) addr = "[" + addr + "]";
  return addr + ":" + std::to_string(ep.port());
}

}  // namespace pricelist::http
