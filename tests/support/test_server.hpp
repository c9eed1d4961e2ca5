#pragma once
// An in-process service on an ephemeral loopback port, and a raw-bytes client
// for it. The client uses plain blocking sockets with a receive timeout, so a
// test that waits for an answer which never comes fails instead of hanging.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "handlers/template.hpp"
#include "service/http/router.hpp"
#include "service/http/server.hpp"
#include "service/routes.hpp"
#include "store/database.hpp"

namespace pricelist::testing {

// A service with the real routes over its own seeded store.
class testServer {
 public:
  explicit testServer(unsigned threads = 1, void (*extraRoutes)(http::router&) = nullptr)
      : db_(database::seeded()), page_(parseItemTable()) {
    bindRoutes(routes_, *db_, page_);
    if (extraRoutes) extraRoutes(routes_);
    server_ = std::make_unique<http::server>(routes_, threads);
    auto error = server_->listen({asio::ip::make_address("127.0.0.1"), 0});
    if (error) throw std::runtime_error(*error);
    port_ = server_->localEndpoint().port();
    thread_ = std::thread([this] {
      result_ = server_->run();
      ended_ = true;
    });
  }

  ~testServer() {
    server_->stop();
    thread_.join();
  }

  unsigned short port() const { return port_; }
  database& db() { return *db_; }
  http::server& server() { return *server_; }
  // False once run() has returned, which it must not do before stop().
  bool serving() const { return !ended_; }

 private:
  std::unique_ptr<database> db_;
  pageTemplate page_;
  http::router routes_;
  std::unique_ptr<http::server> server_;
  unsigned short port_ = 0;
  std::thread thread_;
  std::string result_;
  std::atomic<bool> ended_{false};
};

// One client connection speaking raw bytes.
class rawClient {
 public:
  explicit rawClient(unsigned short port, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    timeval tv{};
    tv.tv_sec = static_cast<long>(timeout.count() / 1000);
    tv.tv_usec = static_cast<long>(timeout.count() % 1000 * 1000);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);  // a server that stops reading fails the send
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      throw std::runtime_error("connect");
    }
  }
  rawClient(const rawClient&) = delete;
  rawClient& operator=(const rawClient&) = delete;
  ~rawClient() {
    if (fd_ >= 0) ::close(fd_);
  }

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send");
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  void shutdownSend() { ::shutdown(fd_, SHUT_WR); }

  // Like send, but reports a peer that is gone instead of throwing.
  bool trySend(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Leaves with an orderly close (FIN).
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Leaves abruptly: a zero linger time makes the close send a reset (RST)
  // and drop whatever is still queued either way.
  void reset() {
    if (fd_ < 0) return;
    linger abort{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    close();
  }

  // Everything until the server closes (or the timeout passes).
  std::string readAll() {
    std::string got;
    while (readSome(got) > 0) {
    }
    return got;
  }

  // At least `n` bytes (fewer when the server closes or the timeout passes),
  // past whatever readAnswer kept back.
  std::string readAtLeast(std::size_t n) {
    std::string got = take(buffered_.size());
    while (got.size() < n && readSome(got) > 0) {
    }
    return got;
  }

  // Whether the server closed the connection (reads until EOF or timeout).
  bool closedByPeer() {
    char c;
    ssize_t n = ::recv(fd_, &c, 1, 0);
    return n == 0;
  }

  // One answer: the head, then a body by Content-Length or chunked coding.
  // `headRequest` answers have no body. Extra bytes stay for the next call.
  std::string readAnswer(bool headRequest = false) {
    std::size_t headEnd;
    while ((headEnd = buffered_.find("\r\n\r\n")) == std::string::npos) {
      if (readSome(buffered_) <= 0) return take(buffered_.size());
    }
    headEnd += 4;
    std::string head = buffered_.substr(0, headEnd);
    std::size_t total = headEnd;
    if (headRequest || head.find(" 204 ") == 9 || head.find(" 304 ") == 9) return take(total);
    if (auto cl = fieldValue(head, "Content-Length"); !cl.empty()) {
      total += std::stoul(cl);
      while (buffered_.size() < total) {
        if (readSome(buffered_) <= 0) break;
      }
      return take(std::min(total, buffered_.size()));
    }
    if (fieldValue(head, "Transfer-Encoding") == "chunked") {
      std::size_t pos = headEnd;
      for (;;) {
        std::size_t lineEnd;
        while ((lineEnd = buffered_.find("\r\n", pos)) == std::string::npos) {
          if (readSome(buffered_) <= 0) return take(buffered_.size());
        }
        std::size_t size = std::stoul(buffered_.substr(pos, lineEnd - pos), nullptr, 16);
        std::size_t need = lineEnd + 2 + size + 2;
        while (buffered_.size() < need) {
          if (readSome(buffered_) <= 0) return take(buffered_.size());
        }
        pos = need;
        if (size == 0) return take(pos);
      }
    }
    // Delimited by close.
    while (readSome(buffered_) > 0) {
    }
    return take(buffered_.size());
  }

  static std::string fieldValue(std::string_view head, std::string_view name) {
    std::string key = "\r\n" + std::string(name) + ": ";
    std::size_t at = head.find(key);
    if (at == std::string_view::npos) return "";
    at += key.size();
    return std::string(head.substr(at, head.find("\r\n", at) - at));
  }

  int fd() const { return fd_; }

 private:
  ssize_t readSome(std::string& into) {
    char buf[16384];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) into.append(buf, static_cast<std::size_t>(n));
    return n;
  }

  std::string take(std::size_t n) {
    std::string out = buffered_.substr(0, n);
    buffered_.erase(0, n);
    return out;
  }

  int fd_ = -1;
  std::string buffered_;
};

// Sends `request` on a new connection, half-closes, and returns all that
// came back until the server closed.
inline std::string exchangeOnce(unsigned short port, std::string_view request) {
  rawClient c(port);
  c.send(request);
  return c.readAll();
}

// The status code of an answer, 0 when it does not start with a status line.
inline int answerStatus(std::string_view answer) {
  if (answer.size() < 12 || answer.substr(0, 5) != "HTTP/" || answer[8] != ' ') return 0;
  int code = 0;
  for (char c : answer.substr(9, 3)) {
    if (c < '0' || c > '9') return 0;
    code = code * 10 + (c - '0');
  }
  return code;
}

// The body of one whole answer as readAnswer returns it, chunks joined.
inline std::string answerBody(std::string_view answer) {
  std::size_t headEnd = answer.find("\r\n\r\n");
  if (headEnd == std::string_view::npos) return {};
  std::string_view head = answer.substr(0, headEnd + 2);
  std::string_view rest = answer.substr(headEnd + 4);
  if (rawClient::fieldValue(head, "Transfer-Encoding") != "chunked") return std::string(rest);
  std::string body;
  for (;;) {
    std::size_t lineEnd = rest.find("\r\n");
    if (lineEnd == std::string_view::npos) return body;
    std::size_t size = std::stoul(std::string(rest.substr(0, lineEnd)), nullptr, 16);
    if (size == 0 || rest.size() < lineEnd + 2 + size) return body;
    body.append(rest.substr(lineEnd + 2, size));
    rest.remove_prefix(std::min(rest.size(), lineEnd + 2 + size + 2));
  }
}

// The answer with its Date value replaced by "<date>", for exact comparison.
inline std::string withoutDate(std::string answer) {
  std::size_t at = answer.find("\r\nDate: ");
  if (at != std::string::npos) answer.replace(at + 8, 29, "<date>");
  return answer;
}

}  // namespace pricelist::testing
