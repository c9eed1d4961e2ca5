// Drives N keep-alive GET requests of one target through the in-process
// service over loopback, one client connection, so that an instruction
// counter sees a fixed amount of work:
//
//   valgrind --tool=callgrind --toggle-collect='pricelist::runtime::eventLoop::run*'
//            build/request_loop '/price?item=socks' 20000 epoll   (one command)
//
// counts the service's loop thread only (the client's work is not in it).
// Two runs of different N, subtracted, give instructions per request with the
// start-up and warm-up left out. Exit status 2 when an answer is not a 200.
// Valgrind does not follow io_uring rings (the service waits forever under
// it), so instruction counts take the epoll engine.
//
// Usage: request_loop target [requests [epoll|uring]]
//        (default 10000 requests; the engine the service would choose)

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/loopback_service.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: request_loop target [requests [epoll|uring]]\n");
    return 2;
  }
  std::string request = std::string("GET ") + argv[1] + " HTTP/1.1\r\nHost: bench\r\n\r\n";
  long requests = argc > 2 ? std::atol(argv[2]) : 10000;
  if (requests <= 0) return 2;
  auto engine = pricelist::bench::engineNamed(argc > 3 ? argv[3] : nullptr);
  if (!engine) {
    std::fprintf(stderr, "request_loop: the engine is epoll or uring\n");
    return 2;
  }

  pricelist::bench::loopbackService service("request_loop", *engine);
  bool ok = service.connected();
  for (long i = 0; ok && i < requests; ++i) ok = !service.ask(request).empty();

  if (!ok) {
    std::fprintf(stderr, "request_loop: a request went wrong\n");
    return 2;
  }
  std::printf("%ld keep-alive requests of %s\n", requests, argv[1]);
  return 0;
}
