// The price-list service: 127.0.0.1:8000 until the listener fails.

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <memory>
#include <string>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "app/application.hpp"
#include "http/log.hpp"
#include "http/server.hpp"

namespace {

constexpr const char* listenHost = "localhost";
constexpr const char* listenPort = "8000";

// Each connection holds a descriptor; the default soft limit (often 1024)
// would refuse clients long before memory runs short.
void raiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

[[noreturn]] void endServing(const std::string& error) {
  pricelist::logLine(error);
  std::_Exit(1);
}

}  // namespace

int main() {
  tzset();
  std::unique_ptr<pricelist::application> app;
  try {
    app = pricelist::makeApplication();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 2;
  }
  raiseOpenFileLimit();

  // The loopback name goes through the system resolver; its first IPv4
  // address is bound, or its first address when it has none.
  asio::io_context resolverContext;
  asio::ip::tcp::resolver resolver(resolverContext);
  std::error_code ec;
  auto results = resolver.resolve(listenHost, listenPort, ec);
  if (ec || results.empty()) {
    endServing(std::string("listen tcp ") + listenHost + ":" + listenPort + ": lookup " + listenHost + ": " +
               (ec ? ec.message() : std::string("no such host")));
  }
  asio::ip::tcp::endpoint endpoint = results.begin()->endpoint();
  for (const auto& entry : results) {
    if (entry.endpoint().address().is_v4()) {
      endpoint = entry.endpoint();
      break;
    }
  }

  pricelist::http::server server(app->routes());
  if (auto error = server.listen(endpoint)) endServing(*error);
  endServing(server.run());
}
