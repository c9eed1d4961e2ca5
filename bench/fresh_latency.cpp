// How long a fresh connection takes on an idle service: one client making
// connection after connection (HTTP/1.0 GET /price?item=socks, the service
// closing after the answer), a short pause between them so that the service
// is idle when each arrives. Prints the median and p99 of the whole
// exchange, of the connect alone (the client's own kernel work: no service
// code runs before the accept) and of the time from sending the request to
// the first byte of the answer, where the service's part lies.
//
//   build/fresh_latency PORT [CONNECTIONS [PAUSE_US]]
//
// Hold it to one CPU (taskset) apart from the service's.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

double micros(clock_type::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double at(std::vector<double>& v, int percent) {
  std::sort(v.begin(), v.end());
  return v[v.size() * static_cast<std::size_t>(percent) / 100];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PORT [CONNECTIONS [PAUSE_US]]\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const int count = argc > 2 ? std::atoi(argv[2]) : 3000;
  const int pause = argc > 3 ? std::atoi(argv[3]) : 200;
  if (port <= 0 || port > 65535 || count <= 0 || pause < 0) {
    std::fprintf(stderr, "%s: a port, a positive count and a pause are wanted\n", argv[0]);
    return 2;
  }
  static const char request[] = "GET /price?item=socks HTTP/1.0\r\n\r\n";
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<double> whole, connecting, firstByte;
  whole.reserve(static_cast<std::size_t>(count));
  connecting.reserve(static_cast<std::size_t>(count));
  firstByte.reserve(static_cast<std::size_t>(count));
  char buffer[4096];
  for (int i = 0; i < count; ++i) {
    auto start = clock_type::now();
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
      std::perror("connect");
      return 1;
    }
    auto connected = clock_type::now();
    if (::send(fd, request, sizeof request - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof request - 1)) {
      std::perror("send");
      return 1;
    }
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    auto first = clock_type::now();
    if (n <= 0) {
      std::fprintf(stderr, "connection %d: no answer\n", i);
      return 1;
    }
    while (n > 0) n = ::read(fd, buffer, sizeof buffer);
    auto end = clock_type::now();
    ::close(fd);
    whole.push_back(micros(end - start));
    connecting.push_back(micros(connected - start));
    firstByte.push_back(micros(first - connected));
    if (pause) ::usleep(static_cast<useconds_t>(pause));
  }
  std::printf(
      "whole median %.1f us p99 %.1f us; connect median %.1f us; request to first byte median %.1f us p99 "
      "%.1f us\n",
      at(whole, 50), at(whole, 99), at(connecting, 50), at(firstByte, 50), at(firstByte, 99));
}
