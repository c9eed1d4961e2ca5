#pragma once
// Socket addresses as the system resolver gives them, and their text form.

#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

namespace pricelist::runtime {

struct socketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  // 127.0.0.1 and `port` (0: any free port).
  static socketAddress loopback(unsigned short port);
  // The address of a connected or bound socket; empty (length 0) on failure.
  static socketAddress peerOf(int fd);
  static socketAddress localOf(int fd);

  unsigned short port() const;
  // "127.0.0.1:8000", "[::1]:8000"; "unknown" when empty.
  std::string text() const;
};

}  // namespace pricelist::runtime
