// Counts heap allocations on the path of a keep-alive GET /price?item=socks:
// the in-process service on a loopback port, one client connection, N
// requests after a warm-up. Every malloc-family call of the process is
// counted (operator new goes through malloc), the client's own included: it
// reads into a fixed buffer and allocates nothing, so what is counted is the
// service's. Fails (exit status 1) when a request costs any allocation.
//
// Usage: alloc_count [requests]      (default 100000)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string_view>

#include "app/routes.hpp"
#include "handlers/template.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "store/database.hpp"

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
}

namespace {
std::atomic<unsigned long> allocations{0};
}

// glibc lets a program replace these; each counts and hands on.
extern "C" void* malloc(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
extern "C" void* calloc(std::size_t n, std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(n, size);
}
extern "C" void* realloc(void* p, std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}
extern "C" void* aligned_alloc(std::size_t alignment, std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_memalign(alignment, n);
}
extern "C" int posix_memalign(void** out, std::size_t alignment, std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  *out = __libc_memalign(alignment, n);
  return *out ? 0 : ENOMEM;
}

namespace {

constexpr std::string_view request = "GET /price?item=socks HTTP/1.1\r\nHost: bench\r\n\r\n";
constexpr std::string_view body = "\r\n\r\n$5.00\n";

// Sends one request and reads its whole answer; false on any surprise.
bool ask(int fd) {
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return false;
  char answer[512];
  std::size_t got = 0;
  while (got < body.size() || std::string_view(answer, got).substr(got - body.size()) != body) {
    ssize_t n = ::recv(fd, answer + got, sizeof answer - got, 0);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
    if (got == sizeof answer) return false;
  }
  return std::string_view(answer, got).starts_with("HTTP/1.1 200 OK\r\n");
}

}  // namespace

int main(int argc, char** argv) {
  long requests = argc > 1 ? std::atol(argv[1]) : 100000;
  if (requests <= 0) return 2;

  auto db = pricelist::database::seeded();
  pricelist::pageTemplate page = pricelist::parseItemTable();
  pricelist::http::router routes;
  pricelist::bindRoutes(routes, *db, page);
  pricelist::http::server server(routes, 1);
  if (auto error = server.listen(pricelist::http::socketAddress::loopback(0))) {
    std::fprintf(stderr, "alloc_count: %s\n", error->c_str());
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

  // Warm-up: pools, the loop's request state and the date cache fill.
  for (int i = 0; ok && i < 1000; ++i) ok = ask(fd);
  unsigned long before = allocations.load();
  for (long i = 0; ok && i < requests; ++i) ok = ask(fd);
  unsigned long counted = allocations.load() - before;

  ::close(fd);
  server.stop();
  ended.wait();
  if (!ok) {
    std::fprintf(stderr, "alloc_count: a request went wrong\n");
    return 2;
  }
  double perRequest = static_cast<double>(counted) / static_cast<double>(requests);
  std::printf("allocations: %lu in %ld keep-alive requests of GET /price?item=socks (%.4f per request)\n", counted,
              requests, perRequest);
  return counted == 0 ? 0 : 1;
}
