// The real binary on 127.0.0.1:8000: start-up, the bind failure of a second
// instance, the loopback address family, a quick restart, the scheduling
// policy of its threads, and the I/O engine it takes where io_uring is
// refused and where it is allowed.

#include <arpa/inet.h>
#include <fcntl.h>
#include <liburing.h>
#include <linux/audit.h>
#include <linux/close_range.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/server.hpp"
#include "support/eventually.hpp"
#include "support/test_server.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;

constexpr unsigned short servicePort = 8000;

#if defined(__x86_64__)
constexpr std::uint32_t hostAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t hostAuditArch = AUDIT_ARCH_AARCH64;
#elif defined(__i386__)
constexpr std::uint32_t hostAuditArch = AUDIT_ARCH_I386;
#elif defined(__riscv) && __riscv_xlen == 64
constexpr std::uint32_t hostAuditArch = AUDIT_ARCH_RISCV64;
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr std::uint32_t hostAuditArch = AUDIT_ARCH_PPC64LE;
#elif defined(__s390x__)
constexpr std::uint32_t hostAuditArch = AUDIT_ARCH_S390X;
#else
#error "name this architecture's AUDIT_ARCH_ value for the io_uring_setup filter"
#endif

// A seccomp program that makes io_uring_setup fail with `error` and allows
// every other call, as a container runtime's default profile (EPERM) or a
// kernel built without io_uring (ENOSYS) would. System call numbers differ
// between architectures, so a call made under another one ends the process
// rather than being judged by the wrong number.
struct uringSetupRefusal {
  explicit uringSetupRefusal(int error)
      : code{
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, hostAuditArch, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_setup, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(error) & SECCOMP_RET_DATA)),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        },
        program{static_cast<unsigned short>(std::size(code)), code} {}
  uringSetupRefusal(const uringSetupRefusal&) = delete;
  uringSetupRefusal& operator=(const uringSetupRefusal&) = delete;

  sock_filter code[7];
  sock_fprog program;
};

// What a child failed at between fork and exec: an index into spawnSteps,
// and errno.
struct spawnFailure {
  int step;
  int error;
};
constexpr const char* spawnSteps[] = {"dup2", "prctl(PR_SET_NO_NEW_PRIVS)",
                                      "seccomp(SECCOMP_SET_MODE_FILTER)", "execve",
                                      "setrlimit(RLIMIT_NOFILE)"};

// The service as a child process with its standard error in a file. With
// a refusal, io_uring_setup fails in it from its first instruction on: the
// filter is installed between fork and exec, and is inherited by every
// thread it starts.
class serviceProcess {
 public:
  // `descriptorLimit`, when not 0, is the child's soft and hard limit on
  // open files, as a harness or a container may set it.
  explicit serviceProcess(std::vector<std::string> args = {}, std::vector<std::string> env = {},
                          const uringSetupRefusal* refusal = nullptr, rlim_t descriptorLimit = 0) {
    char path[] = "/tmp/pricelist-stderr-XXXXXX";
    int fd = mkstemp(path);
    stderrPath_ = path;
    std::vector<char*> argv{const_cast<char*>(PRICELIST_BINARY)};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e) envp.push_back(*e);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // The child reports on this pipe what failed before exec; exec closes
    // it, so nothing read means the service runs.
    int report[2];
    if (fd < 0 || ::pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("spawn: no scratch file or pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls from here: the parent may have threads.
      auto fail = [&](int step) {
        spawnFailure f{step, errno};
        (void)!::write(report[1], &f, sizeof f);
        ::_exit(127);
      };
      ::close(report[0]);
      if (::dup2(fd, STDERR_FILENO) < 0) fail(0);
      // The service starts with standard input, output and error only, as
      // from a shell or systemd, whatever the test runner left open.
      if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) fail(5);
      if (descriptorLimit != 0) {
        rlimit files{descriptorLimit, descriptorLimit};
        if (::setrlimit(RLIMIT_NOFILE, &files) != 0) fail(4);
      }
      if (refusal) {
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) fail(1);
        if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &refusal->program) != 0) fail(2);
      }
      ::execve(PRICELIST_BINARY, argv.data(), envp.data());
      fail(3);
    }
    ::close(fd);
    ::close(report[1]);
    if (pid_ < 0) {
      ::close(report[0]);
      throw std::runtime_error("spawn: fork failed");
    }
    spawnFailure f{};
    ssize_t n;
    do {
      n = ::read(report[0], &f, sizeof f);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    if (n > 0) {
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
      throw std::runtime_error(std::string("spawn: ") + spawnSteps[f.step] + ": " + std::strerror(f.error));
    }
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
    int status = 0;
    if (!pricelist::testing::eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, limit))
      return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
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
  return pricelist::testing::eventually([] { return canConnect(AF_INET); }, limit);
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
// preempt the clients beside it. A thread takes it as it starts, which can
// be just after the listener, bound before the loops run, first takes a
// connection: a thread still without it is looked at again for up to 2 s.
TEST(Startup, LoopThreadsRunUnderTheBatchPolicy) {
  serviceProcess service;
  ASSERT_TRUE(waitUntilServing());
  std::vector<int> policies;
  pricelist::testing::eventually(
      [&] {
        policies = threadPolicies(service.pid());
        return std::ranges::count(policies, SCHED_BATCH) == std::ssize(policies);
      },
      2s);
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

// How many of a process's descriptors are io_uring rings and epoll
// instances: a loop holds one or the other, so these tell which engine its
// loops run.
struct engineDescriptors {
  int rings = 0;
  int epolls = 0;
};

engineDescriptors engineDescriptorsOf(pid_t pid) {
  engineDescriptors found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code linkError;
    std::string target = std::filesystem::read_symlink(entry.path(), linkError).string();
    if (target == "anon_inode:[io_uring]") ++found.rings;
    if (target == "anon_inode:[eventpoll]") ++found.epolls;
  }
  return found;
}

// Whether something listens on 127.0.0.1:servicePort, as /proc/net/tcp has
// it: the local address as the kernel holds it (network order, printed as a
// host number) and the port in hex, state 0A.
bool servicePortListening() {
  char local[32];
  std::snprintf(local, sizeof local, "%08X:%04X", static_cast<unsigned>(htonl(INADDR_LOOPBACK)), servicePort);
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, address, remote, state;
    if (fields >> slot >> address >> remote >> state && address == local && state == "0A") return true;
  }
  return false;
}

// Why this process gets no io_uring ring from the kernel, or nothing when
// it gets one.
std::string uringSetupRefusedHere() {
  io_uring ring;
  int r = io_uring_queue_init(8, &ring, 0);
  if (r < 0) return std::strerror(-r);
  io_uring_queue_exit(&ring);
  return {};
}

struct engineCase {
  const char* name;
  int refusedWith;  // errno of io_uring_setup in the service; 0: not refused
  bool rings;       // the loops run io_uring; otherwise epoll
};

void PrintTo(const engineCase& c, std::ostream* out) { *out << c.name; }

class StartupEngine : public ::testing::TestWithParam<engineCase> {};

// The engine is chosen at start with no setting, so a kernel or a sandbox
// that refuses io_uring must leave a service that serves as always, on
// epoll, and says nothing about it; where rings are allowed, it takes them.
TEST_P(StartupEngine, ServesOnTheEngineTheKernelAllows) {
  const engineCase& c = GetParam();
  if (c.refusedWith == 0) {
    if (std::string why = uringSetupRefusedHere(); !why.empty()) {
      GTEST_SKIP() << "io_uring_setup is refused to this test too (" << why
                   << "), so the service cannot be seen taking rings here; the refused rows check epoll";
    }
  }
  // A service killed just before, on io_uring, keeps listening for some
  // tens of milliseconds after it is reaped, until the kernel has torn
  // down its rings; a connection made then would reach it, not this one.
  pricelist::testing::eventually([] { return !servicePortListening(); }, 2s);
  ASSERT_FALSE(servicePortListening()) << "127.0.0.1:" << servicePort << " is still held by another process";
  std::unique_ptr<uringSetupRefusal> refusal;
  if (c.refusedWith != 0) refusal = std::make_unique<uringSetupRefusal>(c.refusedWith);
  serviceProcess service({}, {}, refusal.get());
  ASSERT_TRUE(waitUntilServing()) << service.stderrText();
  std::string answer = pricelist::testing::exchangeOnce(
      servicePort, "GET /price?item=socks HTTP/1.1\r\nHost: localhost:8000\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_EQ(bodyOf(answer), "$5.00\n");

  engineDescriptors fds = engineDescriptorsOf(service.pid());
  if (c.rings) {
    // A ring for each loop, and its two epoll instances: the one through
    // which the ring watches the listener, the one the loop sleeps on while
    // it has no connection.
    EXPECT_GT(fds.rings, 0);
    EXPECT_EQ(fds.epolls, 2 * fds.rings);
  } else {
    EXPECT_GT(fds.epolls, 0);
    EXPECT_EQ(fds.rings, 0);
  }
  EXPECT_EQ(service.stderrText(), "");
}

// Under a hard limit of 32 open files the service makes no more loops than
// leave most of them to clients (one loop on io_uring, at most two on epoll
// here), serves, logs the accept back-off once silent clients hold every
// descriptor it may open, and serves again once they leave.
TEST_P(StartupEngine, StartsAndServesUnderALowDescriptorLimit) {
  const engineCase& c = GetParam();
  if (c.refusedWith == 0 && !uringSetupRefusedHere().empty()) GTEST_SKIP() << "io_uring is refused here too";
  pricelist::testing::eventually([] { return !servicePortListening(); }, 2s);
  constexpr rlim_t limit = 32;
  std::unique_ptr<uringSetupRefusal> refusal;
  if (c.refusedWith != 0) refusal = std::make_unique<uringSetupRefusal>(c.refusedWith);
  serviceProcess service({}, {}, refusal.get(), limit);
  ASSERT_TRUE(waitUntilServing()) << service.stderrText();
  const std::string ask = "GET /price?item=socks HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(bodyOf(pricelist::testing::exchangeOnce(servicePort, ask)), "$5.00\n");

  const std::size_t cores = pricelist::runtime::allowedCores().size();
  const unsigned perLoop = c.rings ? 3 : 2;
  const unsigned loops = pricelist::runtime::loopsFor(cores, limit, perLoop);
  EXPECT_EQ(loops, c.rings ? 1u : std::min<std::size_t>(cores, 2));
  engineDescriptors fds = engineDescriptorsOf(service.pid());
  EXPECT_EQ(c.rings ? fds.rings : fds.epolls, static_cast<int>(loops));

  // Silent clients, fresh, are not closed to make room: accepting runs out.
  const std::string backOff =
      " http: Accept error: accept tcp 127.0.0.1:8000: accept: Too many open files; retrying in 5ms\n";
  {
    std::vector<std::unique_ptr<pricelist::testing::rawClient>> silent;
    for (rlim_t i = 0; i < limit + 8; ++i) {
      silent.push_back(std::make_unique<pricelist::testing::rawClient>(servicePort));
    }
    pricelist::testing::eventually([&] { return service.stderrText().find(backOff) != std::string::npos; });
    EXPECT_NE(service.stderrText().find(backOff), std::string::npos) << service.stderrText();
  }
  // They left: accepting comes back within the longest back-off.
  EXPECT_EQ(bodyOf(pricelist::testing::exchangeOnce(servicePort, ask)), "$5.00\n");
  EXPECT_EQ(service.waitExit(100ms), -1) << service.stderrText();
  std::istringstream lines(service.stderrText());
  for (std::string line; std::getline(lines, line);) {
    EXPECT_NE(
        line.find("http: Accept error: accept tcp 127.0.0.1:8000: accept: Too many open files; retrying in "),
        std::string::npos)
        << line;
  }
}

// With too few descriptors for even one loop the service cannot serve at
// all: one log line saying why, and status 1, as a failed bind.
TEST_P(StartupEngine, TooFewDescriptorsForALoopEndWithOneLine) {
#ifdef PRICELIST_SANITIZED
  // A sanitizer's runtime opens descriptors of its own (a pipe to test
  // whether memory can be read, for one), and reports falsely without.
  GTEST_SKIP() << "a sanitized binary needs descriptors the limit leaves none of";
#endif
  const engineCase& c = GetParam();
  if (c.refusedWith == 0 && !uringSetupRefusedHere().empty()) GTEST_SKIP() << "io_uring is refused here too";
  std::unique_ptr<uringSetupRefusal> refusal;
  if (c.refusedWith != 0) refusal = std::make_unique<uringSetupRefusal>(c.refusedWith);
  serviceProcess service({}, {}, refusal.get(), 5);
  EXPECT_EQ(service.waitExit(5s), 1);
  std::regex line(
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} listen tcp 127\.0\.0\.1:8000: [^\n]+: Too many open files\n)");
  std::string text = service.stderrText();
  EXPECT_TRUE(std::regex_match(text, line)) << text;
}

INSTANTIATE_TEST_SUITE_P(Engines, StartupEngine,
                         ::testing::Values(engineCase{"UringSetupEperm", EPERM, false},
                                           engineCase{"UringSetupEnosys", ENOSYS, false},
                                           engineCase{"UringAllowed", 0, true}),
                         [](const ::testing::TestParamInfo<engineCase>& info) { return info.param.name; });

}  // namespace
