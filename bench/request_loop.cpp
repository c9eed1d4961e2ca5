// Drives N keep-alive GET requests of one target through the in-process
// service over loopback, one client connection, so that an instruction
// counter sees a fixed amount of work:
//
//   valgrind --tool=callgrind --toggle-collect='pricelist::http::eventLoop::run*'
//            build/request_loop '/price?item=socks' 20000      (one command)
//
// counts the service's loop thread only (the client's work is not in it).
// Two runs of different N, subtracted, give instructions per request with the
// start-up and warm-up left out. Exit status 2 when an answer is not a 200.
//
// Usage: request_loop target [requests]      (default 10000)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <string_view>

#include "app/routes.hpp"
#include "handlers/template.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "store/database.hpp"

namespace {

// Sends one request and reads its whole answer (head, then Content-Length
// bytes of body); false on any surprise.
bool ask(int fd, const std::string& request) {
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return false;
  char answer[8192];
  std::size_t got = 0;
  std::size_t whole = 0;
  while (whole == 0 || got < whole) {
    ssize_t n = ::recv(fd, answer + got, sizeof answer - got, 0);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
    std::string_view text(answer, got);
    if (whole == 0) {
      std::size_t end = text.find("\r\n\r\n");
      if (end == std::string_view::npos) continue;
      constexpr std::string_view length = "Content-Length: ";
      std::size_t at = text.find(length);
      if (at == std::string_view::npos || at > end) return false;
      std::size_t bodyBytes = 0;
      std::from_chars(answer + at + length.size(), answer + end, bodyBytes);
      whole = end + 4 + bodyBytes;
      if (whole > sizeof answer) return false;
    }
    if (got > whole) return false;
  }
  return std::string_view(answer, got).starts_with("HTTP/1.1 200 OK\r\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: request_loop target [requests]\n");
    return 2;
  }
  std::string request = std::string("GET ") + argv[1] + " HTTP/1.1\r\nHost: bench\r\n\r\n";
  long requests = argc > 2 ? std::atol(argv[2]) : 10000;
  if (requests <= 0) return 2;

  auto db = pricelist::database::seeded();
  pricelist::pageTemplate page = pricelist::parseItemTable();
  pricelist::http::router routes;
  pricelist::bindRoutes(routes, *db, page);
  pricelist::http::server server(routes, 1);
  if (auto error = server.listen(pricelist::http::socketAddress::loopback(0))) {
    std::fprintf(stderr, "request_loop: %s\n", error->c_str());
    return 2;
  }
  auto ended = std::async(std::launch::async, [&] { return server.run(); });

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(server.localAddress().port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  for (long i = 0; ok && i < requests; ++i) ok = ask(fd, request);

  ::close(fd);
  server.stop();
  ended.wait();
  if (!ok) {
    std::fprintf(stderr, "request_loop: a request went wrong\n");
    return 2;
  }
  std::printf("%ld keep-alive requests of %s\n", requests, argv[1]);
  return 0;
}
