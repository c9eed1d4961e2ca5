#pragma once
// What the connection tests over real sockets share: answers as the writer
// frames them, requests of a given size, and the client side's view of how a
// connection ended.

#include <netinet/tcp.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/eventually.hpp"
#include "support/tcp_queues.hpp"
#include "support/test_server.hpp"

namespace pricelist::runtime::wire {

using namespace std::chrono_literals;
using testing::rawClient;
using testing::serverUnread;
using testing::withoutDate;

// A plain-text answer as the writer frames it, Date masked.
inline std::string textAnswer(std::string_view version, std::string_view status, std::string_view body,
                              std::string_view connection = "") {
  std::string a = std::string(version) + " " + std::string(status) +
                  "\r\nDate: <date>\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\nContent-Type: text/plain; charset=utf-8\r\n";
  if (!connection.empty()) a += "Connection: " + std::string(connection) + "\r\n";
  return a + "\r\n" + std::string(body);
}

// The fixed block for a request that cannot be read.
inline std::string fixedBlock(std::string_view status, std::string_view body = "") {
  return "HTTP/1.1 " + std::string(status) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
         std::string(body.empty() ? status : body);
}

inline const std::string socks11 = textAnswer("HTTP/1.1", "200 OK", "$5.00\n");
inline const std::string shoes11 = textAnswer("HTTP/1.1", "200 OK", "$50.00\n");
inline constexpr std::string_view getSocks = "GET /price?item=socks HTTP/1.1\r\nHost: x\r\n\r\n";
inline constexpr std::string_view getShoes = "GET /price?item=shoes HTTP/1.1\r\nHost: x\r\n\r\n";

// Whether the connection still serves: one more request gets its answer.
inline bool stillServes(rawClient& c) {
  c.send(getShoes);
  return withoutDate(c.readAnswer()) == shoes11;
}

// Sends `bytes` in pieces cut at `cuts`, each once the server has read the
// one before, so that the server sees each piece on its own read.
inline void sendInPieces(rawClient& c, std::string_view bytes, const std::vector<std::size_t>& cuts) {
  std::size_t at = 0;
  for (std::size_t cut : cuts) {
    c.send(bytes.substr(at, cut - at));
    at = cut;
    EXPECT_TRUE(testing::eventually([&] { return serverUnread(c) == 0ul; })) << "a piece left unread";
  }
  c.send(bytes.substr(at));
}

// Grows the store until the list page is well past the 2048-byte buffer.
inline void fillStore(database& db) {
  for (int i = 0; i < 100; ++i) db.set("item-" + std::to_string(1000 + i), dollars{1.25f});
}

// A chunked body of `payload` bytes of "b", in chunks of at most 4096.
inline std::string chunkedBody(std::size_t payload) {
  std::string body;
  while (payload > 0) {
    std::size_t n = std::min<std::size_t>(payload, 4096);
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    body += size;
    body.append(n, 'b');
    body += "\r\n";
    payload -= n;
  }
  return body + "0\r\n\r\n";
}

// A request head for /price?item=socks whose request line and header fields
// hold exactly `bytes` bytes; `terminated` adds the final empty line.
inline std::string headOfSize(std::size_t bytes, bool terminated = true) {
  std::string head = "GET /price?item=socks HTTP/1.1\r\nHost: x\r\n";
  constexpr std::string_view name = "X-Fill: ";
  constexpr std::size_t fieldBytes = 8000 + name.size() + 2;
  while (bytes - head.size() > fieldBytes + 10) {
    head.append(name).append(8000, 'f').append("\r\n");
  }
  std::size_t lastValue = bytes - head.size() - name.size() - 2;
  head.append(name).append(lastValue, 'f').append("\r\n");
  if (terminated) head += "\r\n";
  return head;
}

// The kernel's view of the client side of the connection.
inline int tcpState(const rawClient& c) {
  tcp_info info{};
  socklen_t len = sizeof info;
  ::getsockopt(c.fd(), IPPROTO_TCP, TCP_INFO, &info, &len);
  return info.tcpi_state;
}

// Time from `from` until the server's full close resets the client (it
// left request bytes unread), or nothing when that takes longer than `limit`.
inline std::optional<std::chrono::milliseconds> resetAfter(const rawClient& c,
                                                           std::chrono::steady_clock::time_point from,
                                                           std::chrono::milliseconds limit = 5s) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(from + limit - std::chrono::steady_clock::now());
  if (!testing::eventually([&] { return tcpState(c) == TCP_CLOSE; }, left)) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - from);
}
}  // namespace pricelist::runtime::wire
