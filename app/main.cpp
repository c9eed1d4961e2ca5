// The price-list service: 127.0.0.1:8000 until the listener fails.

#include <netdb.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <string>

#include "app/application.hpp"
#include "base/log.hpp"
#include "runtime/server.hpp"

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
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* results = nullptr;
  if (int rc = getaddrinfo(listenHost, listenPort, &hints, &results); rc != 0 || !results) {
    endServing(std::string("listen tcp ") + listenHost + ":" + listenPort + ": lookup " + listenHost + ": " +
               (rc ? gai_strerror(rc) : "no such host"));
  }
  const addrinfo* chosen = results;
  for (const addrinfo* entry = results; entry; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET) {
      chosen = entry;
      break;
    }
  }
  pricelist::runtime::socketAddress address;
  std::memcpy(&address.storage, chosen->ai_addr, chosen->ai_addrlen);
  address.length = chosen->ai_addrlen;
  freeaddrinfo(results);

  // Making the loops takes descriptors and memory: with none to spare the
  // service cannot serve at all, and says so as a failed bind does.
  std::unique_ptr<pricelist::runtime::server> server;
  try {
    server = std::make_unique<pricelist::runtime::server>(app->routes());
  } catch (const std::exception& e) {
    endServing(std::string("listen tcp ") + address.text() + ": " + e.what());
  }
  if (auto error = server->listen(address)) endServing(*error);
  endServing(server->run());
}
