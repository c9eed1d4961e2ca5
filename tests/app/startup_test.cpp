// The real binary on 127.0.0.1:8000: start-up, the bind failure of a second
// instance, the loopback address family, a quick restart, and the
// scheduling policy of its threads.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_server.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;

constexpr unsigned short servicePort = 8000;

// The service as a child process with its standard error in a file.
class serviceProcess {
 public:
  explicit serviceProcess(std::vector<std::string> args = {}, std::vector<std::string> env = {}) {
    char path[] = "/tmp/pricelist-stderr-XXXXXX";
    int fd = mkstemp(path);
    stderrPath_ = path;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fd, STDERR_FILENO);
    std::vector<char*> argv{const_cast<char*>(PRICELIST_BINARY)};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e) envp.push_back(*e);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int rc = posix_spawn(&pid_, PRICELIST_BINARY, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fd);
    if (rc != 0) throw std::runtime_error("spawn failed");
  }
  ~serviceProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    std::remove(stderrPath_.c_str());
  }

  // The exit status once it ended within `limit`, else -1.
  int waitExit(std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

  void killNow() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  pid_t pid() const { return pid_; }

  std::string stderrText() const {
    std::ifstream in(stderrPath_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  pid_t pid_ = -1;
  std::string stderrPath_;
};

bool canConnect(int family) {
  int fd = ::socket(family, SOCK_STREAM, 0);
  if (fd < 0) return false;
  int rc;
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(servicePort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(servicePort);
    a.sin6_addr = in6addr_loopback;
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ::close(fd);
  return rc == 0;
}

bool waitUntilServing(std::chrono::milliseconds limit = 5s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (canConnect(AF_INET)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

const std::string firstPage =
    "\n<h1>Items</h1>\n<table>\n    <tr>\n        <th> Item </th>\n        <th> Price </th>\n    </tr>\n    "
    "\n        <tr>\n            <td>shoes</td>\n            <td>$50.00</td>\n        </tr>\n    "
    "\n        <tr>\n            <td>socks</td>\n            <td>$5.00</td>\n        </tr>\n    "
    "\n</table>\n";

std::string bodyOf(const std::string& answer) { return answer.substr(answer.find("\r\n\r\n") + 4); }

TEST(Startup, ServesTheSeededListOnIpv4LoopbackOnly) {
  // Arguments and environment are not read: they change nothing.
  serviceProcess service({"--port", "9000"}, {"PORT=9000", "HOST=0.0.0.0"});
  ASSERT_TRUE(waitUntilServing());
  ASSERT_EQ(firstPage.size(), 279u);
  std::string answer = pricelist::testing::exchangeOnce(
      servicePort, "GET /list HTTP/1.1\r\nHost: localhost:8000\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_NE(answer.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos);
  EXPECT_NE(answer.find("Content-Length: 279\r\n"), std::string::npos);
  EXPECT_EQ(bodyOf(answer), firstPage);
  EXPECT_FALSE(canConnect(AF_INET6));
  EXPECT_EQ(service.stderrText(), "");
}

// The scheduling policy of every thread of a process, from field 41 of
// /proc/PID/task/TID/stat (counted after the command's closing parenthesis).
std::vector<int> threadPolicies(pid_t pid) {
  std::vector<int> policies;
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(task.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 41 && fields >> field; ++i) {
      if (i == 41) policies.push_back(std::stoi(field));
    }
  }
  return policies;
}

// Every loop thread takes the batch policy, so that its wake-ups do not
// preempt the clients beside it.
TEST(Startup, LoopThreadsRunUnderTheBatchPolicy) {
  serviceProcess service;
  ASSERT_TRUE(waitUntilServing());
  std::vector<int> policies = threadPolicies(service.pid());
  ASSERT_FALSE(policies.empty());
  for (int policy : policies) EXPECT_EQ(policy, SCHED_BATCH);
}

TEST(Startup, SecondInstanceEndsWithOneBindErrorLine) {
  serviceProcess first;
  ASSERT_TRUE(waitUntilServing());
  serviceProcess second;
  EXPECT_EQ(second.waitExit(5s), 1);
  std::regex line(
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} listen tcp 127\.0\.0\.1:8000: bind: Address already in use\n)");
  std::string text = second.stderrText();
  EXPECT_TRUE(std::regex_match(text, line)) << text;
  // The first one is unharmed.
  EXPECT_EQ(bodyOf(pricelist::testing::exchangeOnce(servicePort, "GET /list HTTP/1.0\r\n\r\n")), firstPage);
}

TEST(Startup, RestartsAtOnceAfterStoppingWithOpenConnections) {
  {
    serviceProcess service;
    ASSERT_TRUE(waitUntilServing());
    std::vector<std::unique_ptr<pricelist::testing::rawClient>> clients;
    for (int i = 0; i < 20; ++i) {
      clients.push_back(std::make_unique<pricelist::testing::rawClient>(servicePort));
      clients.back()->send("GET /price?item=socks HTTP/1.1\r\nHost: x\r\n\r\n");
      ASSERT_NE(clients.back()->readAnswer().find("$5.00\n"), std::string::npos);
    }
    // The server side closes first, leaving its ends in TIME_WAIT.
    service.killNow();
  }
  serviceProcess again;
  ASSERT_TRUE(waitUntilServing(3s)) << again.stderrText();
  EXPECT_EQ(again.waitExit(200ms), -1) << again.stderrText();
}

}  // namespace
