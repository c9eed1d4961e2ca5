// The service on a loopback port and I/O engine of one's choosing, so that
// the load benchmark can measure the epoll engine beside the shipped binary,
// which takes io_uring wherever the kernel allows it and reads no arguments.
//
//   serve PORT epoll|uring

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/application.hpp"
#include "base/log.hpp"
#include "runtime/server.hpp"

int main(int argc, char** argv) {
  if (argc != 3 || (std::strcmp(argv[2], "epoll") != 0 && std::strcmp(argv[2], "uring") != 0)) {
    std::fprintf(stderr, "usage: %s PORT epoll|uring\n", argv[0]);
    return 2;
  }
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  using pricelist::runtime::engineKind;
  engineKind engine = std::strcmp(argv[2], "epoll") == 0 ? engineKind::epoll : engineKind::uring;
  auto app = pricelist::makeApplication();
  pricelist::runtime::server server(app->routes(), pricelist::runtime::serverOptions{.engine = engine});
  auto port = static_cast<unsigned short>(std::atoi(argv[1]));
  if (auto error = server.listen(pricelist::runtime::socketAddress::loopback(port))) {
    pricelist::logLine(*error);
    return 1;
  }
  pricelist::logLine(server.run());
  return 1;
}
