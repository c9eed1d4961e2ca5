#pragma once
// An in-process service on an ephemeral loopback port, and a raw-bytes client
// for it. The client uses plain blocking sockets with a receive timeout, so a
// test that waits for an answer which never comes fails instead of hanging.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/application.hpp"
#include "protocol/router.hpp"
#include "runtime/server.hpp"
#include "store/database.hpp"
#include "support/engine.hpp"
#include "support/eventually.hpp"

namespace pricelist::testing {

// A service with the real routes over its own seeded store.
class testServer {
 public:
  explicit testServer(unsigned threads = 1, void (*extraRoutes)(http::router&) = nullptr)
      : testServer(runtime::serverOptions{.threads = threads}, extraRoutes) {}

  // `options.engine` is ignored: the engine under test serves.
  explicit testServer(runtime::serverOptions options, void (*extraRoutes)(http::router&) = nullptr)
      : app_(makeApplication()) {
    if (extraRoutes) extraRoutes(app_->routes());
    options.engine = engineUnderTest();
    server_ = std::make_unique<runtime::server>(app_->routes(), options);
    auto error = server_->listen(runtime::socketAddress::loopback(0));
    if (error) throw std::runtime_error(*error);
    port_ = server_->localAddress().port();
    ended_ = std::async(std::launch::async, [this] { return server_->run(); });
  }

  // Ends serving; the server stays until the test server goes.
  void stop() { server_->stop(); }

  ~testServer() {
    server_->stop();
    if (ended_.valid()) ended_.wait();
  }

  unsigned short port() const { return port_; }
  runtime::server& runtime() { return *server_; }
  database& db() { return app_->db(); }
  // False once run() has returned, which it must not do before stop().
  bool serving() const { return ended_.wait_for(std::chrono::seconds(0)) != std::future_status::ready; }

  // What run() returned when it ends on its own within `timeout`.
  std::optional<std::string> awaitEnd(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    if (ended_.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    if (!result_) result_ = ended_.get();
    return result_;
  }

 private:
  std::unique_ptr<application> app_;
  std::unique_ptr<runtime::server> server_;
  unsigned short port_ = 0;
  std::future<std::string> ended_;
  std::optional<std::string> result_;
};

// One client connection speaking raw bytes.
class rawClient {
 public:
  // Asks for a socket that connectTo connects later: making a socket takes a
  // descriptor, connecting it does not, so tests that use up descriptors
  // make their clients first.
  struct unconnected {};

  explicit rawClient(unsigned short port, std::chrono::milliseconds timeout = std::chrono::seconds(5))
      : rawClient(unconnected{}, timeout) {
    if (!connectTo(port)) throw std::runtime_error("connect");
  }

  explicit rawClient(unconnected, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    timeval tv{};
    tv.tv_sec = static_cast<long>(timeout.count() / 1000);
    tv.tv_usec = static_cast<long>(timeout.count() % 1000 * 1000);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // A server that stops reading must fail a test, not hang it.
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }

  // Connects to the loopback `port`; false when that fails.
  bool connectTo(unsigned short port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
    if (errno != EINTR) return false;
    // Interrupted, the handshake goes on: its outcome is the socket's error
    // once it is writable.
    pollfd ready{fd_, POLLOUT, 0};
    int r;
    while ((r = ::poll(&ready, 1, 5000)) < 0 && errno == EINTR) {
    }
    int error = 0;
    socklen_t size = sizeof error;
    return r == 1 && ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
  }

  rawClient(const rawClient&) = delete;
  rawClient& operator=(const rawClient&) = delete;
  ~rawClient() {
    if (fd_ >= 0) ::close(fd_);
  }

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = sendSome(bytes);
      if (n <= 0) throw std::runtime_error("send");
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Like send, but reports a refused or reset connection instead of throwing,
  // for senders that race the server's close (or run on their own thread).
  bool trySend(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = sendSome(bytes);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  void shutdownSend() { ::shutdown(fd_, SHUT_WR); }

  // The client's own port, as the server sees it.
  unsigned short localPort() const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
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

  // Everything until the server closes (or the timeout passes), starting
  // with what readAnswer read ahead.
  std::string readAll() {
    std::string got = take(buffered_.size());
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
  // A reset counts as closed: closing with unread request bytes resets.
  bool closedByPeer() {
    char c;
    ssize_t n;
    while ((n = ::recv(fd_, &c, 1, 0)) < 0 && errno == EINTR) {
    }
    return n == 0 || (n < 0 && errno == ECONNRESET);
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
  // The socket's timeouts make the kernel end a call that is interrupted
  // with EINTR instead of restarting it. Such calls were seen on test
  // threads that had run io_uring loops in earlier tests (likely the work
  // the kernel still queues for a thread whose ring goes), never on epoll:
  // the calls go on.
  ssize_t readSome(std::string& into) {
    char buf[16384];
    ssize_t n;
    while ((n = ::recv(fd_, buf, sizeof buf, 0)) < 0 && errno == EINTR) {
    }
    if (n > 0) into.append(buf, static_cast<std::size_t>(n));
    return n;
  }

  ssize_t sendSome(std::string_view bytes) {
    ssize_t n;
    while ((n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL)) < 0 && errno == EINTR) {
    }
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

// Sends `request` on a new connection and returns all that came back until
// the server closed.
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

// A request without a body: the request line, "Host" for HTTP/1.1 and later,
// then `fields` (whole lines, each ending in CRLF) and the empty line.
inline std::string requestText(std::string_view method, std::string_view target,
                               std::string_view version = "HTTP/1.1", std::string_view fields = "") {
  std::string r;
  r.append(method).append(" ").append(target).append(" ").append(version).append("\r\n");
  if (version != "HTTP/1.0") r.append("Host: test\r\n");
  r.append(fields).append("\r\n");
  return r;
}

// Sends `request` on a new connection and returns the first answer, its Date
// value masked by withoutDate.
inline std::string askOnce(unsigned short port, std::string_view request, bool headRequest = false) {
  rawClient c(port);
  c.send(request);
  return withoutDate(c.readAnswer(headRequest));
}

// A chunked body taken apart: the size lines as sent and the joined payload.
// `complete` only when the last-chunk "0" and the final CRLF end the input.
struct chunkedBody {
  std::vector<std::string> sizeLines;
  std::string payload;
  bool complete = false;
};

inline chunkedBody decodeChunked(std::string_view body) {
  chunkedBody out;
  for (;;) {
    std::size_t lineEnd = body.find("\r\n");
    if (lineEnd == std::string_view::npos) return out;
    std::string sizeLine(body.substr(0, lineEnd));
    std::size_t size = 0;
    try {
      size = std::stoul(sizeLine, nullptr, 16);
    } catch (const std::exception&) {
      return out;
    }
    if (size == 0) {
      out.complete = body.substr(lineEnd) == "\r\n\r\n";
      return out;
    }
    out.sizeLines.push_back(std::move(sizeLine));
    body.remove_prefix(lineEnd + 2);
    if (body.size() < size + 2 || body.substr(size, 2) != "\r\n") return out;
    out.payload.append(body.substr(0, size));
    body.remove_prefix(size + 2);
  }
}

// The list page for rows given in page order, each as the cell texts exactly
// as they appear in the page (already escaped).
inline std::string listPage(const std::vector<std::pair<std::string, std::string>>& rows) {
  std::string page =
      "\n"
      "<h1>Items</h1>\n"
      "<table>\n"
      "    <tr>\n"
      "        <th> Item </th>\n"
      "        <th> Price </th>\n"
      "    </tr>\n"
      "    ";
  for (const auto& [name, money] : rows) {
    page += "\n        <tr>\n            <td>" + name + "</td>\n            <td>" + money +
            "</td>\n        </tr>\n    ";
  }
  page += "\n</table>\n";
  return page;
}

// Captures what the process writes to standard error while it lives: the
// descriptor is pointed at a temporary file and put back afterwards, so the
// log itself has no test seam. Taking no descriptor while capturing, it also
// works while a test holds every descriptor there is.
class logCapture {
 public:
  logCapture() {
    file_ = std::tmpfile();
    if (!file_) throw std::runtime_error("tmpfile");
    int fd = ::fileno(file_);
    // Appending writes keep whole lines whole across threads.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_APPEND);
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    if (saved_ < 0 || ::dup2(fd, STDERR_FILENO) < 0) throw std::runtime_error("dup2");
  }
  ~logCapture() {
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    std::fclose(file_);
  }
  logCapture(const logCapture&) = delete;
  logCapture& operator=(const logCapture&) = delete;

  // The log lines written so far, each with its line feed. A line may hold
  // line feeds of its own (a fault's trace): a new one starts where a line
  // begins with a time stamp.
  std::vector<std::string> lines() const {
    std::string text;
    char buf[4096];
    ssize_t n;
    for (off_t at = 0; (n = ::pread(::fileno(file_), buf, sizeof buf, at)) > 0; at += n) {
      text.append(buf, static_cast<std::size_t>(n));
    }
    std::vector<std::string> out;
    for (std::size_t from = 0, end; (end = text.find('\n', from)) != std::string::npos; from = end + 1) {
      std::string_view line(text.data() + from, end + 1 - from);
      if (out.empty() || startsWithStamp(line)) {
        out.emplace_back(line);
      } else {
        out.back().append(line);
      }
    }
    return out;
  }

  // The lines, once at least `n` have arrived or `timeout` has passed.
  std::vector<std::string> awaitLines(std::size_t n,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
    eventually([&] { return lines().size() >= n; }, timeout);
    return lines();
  }

 private:
  // "YYYY/MM/DD HH:MM:SS "
  static bool startsWithStamp(std::string_view line) {
    constexpr std::string_view shape = "0000/00/00 00:00:00 ";
    if (line.size() < shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
      bool digit = line[i] >= '0' && line[i] <= '9';
      if (shape[i] == '0' ? !digit : line[i] != shape[i]) return false;
    }
    return true;
  }

  std::FILE* file_ = nullptr;
  int saved_ = -1;
};

// The message of a log line: what follows "YYYY/MM/DD HH:MM:SS ".
inline std::string_view logMessage(std::string_view line) {
  constexpr std::size_t stampBytes = 20;
  return line.size() >= stampBytes ? line.substr(stampBytes) : std::string_view();
}

}  // namespace pricelist::testing
