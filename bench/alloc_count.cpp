// Counts heap allocations on the path of a keep-alive GET /price?item=socks:
// the in-process service on a loopback port, one client connection, N
// requests after a warm-up. Every malloc-family call of the process is
// counted (operator new goes through malloc), the client's own included: it
// reads into a fixed buffer and allocates nothing, so what is counted is the
// service's. Fails (exit status 1) when a request costs any allocation.
//
// Usage: alloc_count [requests [epoll|uring]]
//        (default 100000 requests; the engine the service would choose)

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "bench/loopback_service.hpp"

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

}  // namespace

int main(int argc, char** argv) {
  long requests = argc > 1 ? std::atol(argv[1]) : 100000;
  if (requests <= 0) return 2;
  auto engine = pricelist::bench::engineNamed(argc > 2 ? argv[2] : nullptr);
  if (!engine) {
    std::fprintf(stderr, "alloc_count: the engine is epoll or uring\n");
    return 2;
  }

  pricelist::bench::loopbackService service("alloc_count", *engine);
  bool ok = service.connected();
  auto ask = [&service] { return service.ask(request).ends_with(body); };

  // Warm-up: pools, the loop's request state and the date cache fill.
  for (int i = 0; ok && i < 1000; ++i) ok = ask();
  unsigned long before = allocations.load();
  for (long i = 0; ok && i < requests; ++i) ok = ask();
  unsigned long counted = allocations.load() - before;

  if (!ok) {
    std::fprintf(stderr, "alloc_count: a request went wrong\n");
    return 2;
  }
  double perRequest = static_cast<double>(counted) / static_cast<double>(requests);
  std::printf("allocations: %lu in %ld keep-alive requests of GET /price?item=socks (%.4f per request)\n",
              counted, requests, perRequest);
  return counted == 0 ? 0 : 1;
}
