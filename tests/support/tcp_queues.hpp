#pragma once
// The kernel's queues of this machine's IPv4 TCP sockets, from
// /proc/net/tcp: what a server in this process has received and not yet
// read (or its loop's ring not yet taken), seen from its clients' side.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <optional>

#include "support/test_server.hpp"

namespace pricelist::testing {

// Calls `visit(localPort, remotePort, state, unread)` for each socket in
// the table; false when it cannot be read.
template <typename Visit>
bool forEachTcpSocket(Visit visit) {
  std::FILE* table = std::fopen("/proc/net/tcp", "r");
  if (!table) return false;
  char line[512];
  while (std::fgets(line, sizeof line, table)) {
    unsigned localPort = 0, remotePort = 0, state = 0;
    unsigned long tx = 0, rx = 0;
    if (std::sscanf(line, " %*u: %*8x:%4x %*8x:%4x %2x %8lx:%8lx", &localPort, &remotePort, &state, &tx,
                    &rx) == 5) {
      visit(localPort, remotePort, state, rx);
    }
  }
  std::fclose(table);
  return true;
}

// Bytes the server's side of `c` has received and not yet read; nothing
// when the socket is not found.
inline std::optional<unsigned long> serverUnread(const rawClient& c) {
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  if (::getpeername(c.fd(), reinterpret_cast<sockaddr*>(&peer), &length) != 0) return std::nullopt;
  const unsigned serverPort = ntohs(peer.sin_port);
  const unsigned clientPort = c.localPort();
  std::optional<unsigned long> unread;
  forEachTcpSocket([&](unsigned local, unsigned remote, unsigned, unsigned long rx) {
    if (local == serverPort && remote == clientPort) unread = rx;
  });
  return unread;
}

// Bytes received and not yet read on all the connections of the server on
// `port`, its listener (whose queue counts connections) aside; nothing when
// the table cannot be read.
inline std::optional<unsigned long> unreadAtServer(unsigned short port) {
  constexpr unsigned listening = 0x0A;
  unsigned long total = 0;
  if (!forEachTcpSocket([&](unsigned local, unsigned, unsigned state, unsigned long rx) {
        if (local == port && state != listening) total += rx;
      })) {
    return std::nullopt;
  }
  return total;
}

}  // namespace pricelist::testing
