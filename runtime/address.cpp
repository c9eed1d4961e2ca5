/*
 * Fills socket addresses from a port or from the kernel's view of a descriptor, and turns them
 * into a port number or text by the family stored in them.
 */
#include "runtime/address.hpp"

#include <arpa/inet.h>

namespace pricelist::runtime {

socketAddress socketAddress::loopback(unsigned short port) {
  socketAddress a;
  auto* in = reinterpret_cast<sockaddr_in*>(&a.storage);
  in->sin_family = AF_INET;
  // The port and address fields hold network byte order, so port 8000 (0x1F40) is stored as bytes
  // 1F 40; port() reverses this.
  in->sin_port = htons(port);
  in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.length = sizeof(sockaddr_in);
  return a;
}

socketAddress socketAddress::peerOf(int fd) {
  socketAddress a;
  // The length goes in as the room available and comes back as the size of the address written.
  a.length = sizeof a.storage;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a.storage), &a.length) != 0) a.length = 0;
  return a;
}

socketAddress socketAddress::localOf(int fd) {
  socketAddress a;
  a.length = sizeof a.storage;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a.storage), &a.length) != 0) a.length = 0;
  return a;
}

unsigned short socketAddress::port() const {
  if (storage.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
  if (storage.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
  return 0;
}

std::string socketAddress::text() const {
  // Sized for the longest IPv6 text with its terminator, so IPv4 fits too.
  char host[INET6_ADDRSTRLEN] = {};
  std::string out;
  if (length != 0 && storage.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr, host, sizeof host);
    out.append(host);
  } else if (length != 0 && storage.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr, host, sizeof host);
    // Brackets keep the address's own colons apart from the one before the port.
    out.append("[").append(host).append("]");
  } else {
    return "unknown";
  }
  out.append(":").append(std::to_string(port()));
  return out;
}

}  // namespace pricelist::runtime
