#pragma once
// The service as main runs it, on an ephemeral loopback port with one event
// loop, and one keep-alive client connection to it: for the drivers that
// count what a request costs (allocations, instructions). The client reads
// into a fixed buffer and allocates nothing.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/application.hpp"
#include "runtime/server.hpp"

namespace pricelist::bench {

// The engine a driver's optional argument names: "epoll", "uring", or none
// for the one the service would choose; nothing for any other word.
inline std::optional<runtime::engineKind> engineNamed(const char* name) {
  if (!name) return runtime::engineKind::automatic;
  std::string_view word = name;
  if (word == "epoll") return runtime::engineKind::epoll;
  if (word == "uring") return runtime::engineKind::uring;
  return std::nullopt;
}

class loopbackService {
 public:
  // `name` prefixes the error line when the service cannot listen.
  explicit loopbackService(const char* name, runtime::engineKind engine = runtime::engineKind::automatic)
      : app_(makeApplication()), server_(app_->routes(), 1, engine) {
    if (auto error = server_.listen(runtime::socketAddress::loopback(0))) {
      std::fprintf(stderr, "%s: %s\n", name, error->c_str());
      return;
    }
    ended_ = std::async(std::launch::async, [this] { return server_.run(); });
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(server_.localAddress().port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  loopbackService(const loopbackService&) = delete;
  loopbackService& operator=(const loopbackService&) = delete;
  ~loopbackService() {
    if (fd_ >= 0) ::close(fd_);
    server_.stop();
    if (ended_.valid()) ended_.wait();
  }

  bool connected() const { return connected_; }

  // Sends one request and reads its whole answer (head, then Content-Length
  // bytes of body). The answer, valid until the next ask, when it is a 200;
  // empty on any surprise.
  std::string_view ask(std::string_view request) {
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
      return {};
    std::size_t got = 0;
    std::size_t whole = 0;
    while (whole == 0 || got < whole) {
      ssize_t n = ::recv(fd_, answer_ + got, sizeof answer_ - got, 0);
      if (n <= 0) return {};
      got += static_cast<std::size_t>(n);
      std::string_view text(answer_, got);
      if (whole == 0) {
        std::size_t end = text.find("\r\n\r\n");
        if (end == std::string_view::npos) continue;
        constexpr std::string_view length = "Content-Length: ";
        std::size_t at = text.find(length);
        if (at == std::string_view::npos || at > end) return {};
        std::size_t bodyBytes = 0;
        std::from_chars(answer_ + at + length.size(), answer_ + end, bodyBytes);
        whole = end + 4 + bodyBytes;
        if (whole > sizeof answer_) return {};
      }
      if (got > whole) return {};
    }
    std::string_view answer(answer_, got);
    return answer.starts_with("HTTP/1.1 200 OK\r\n") ? answer : std::string_view();
  }

 private:
  std::unique_ptr<application> app_;
  runtime::server server_;
  std::future<std::string> ended_;
  int fd_ = -1;
  bool connected_ = false;
  char answer_[8192];
};

}  // namespace pricelist::bench
