#pragma once
// What this process holds, read from /proc/self: tests that run a service
// in-process use it to see descriptors or memory left behind by clients.

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/eventually.hpp"

namespace pricelist::testing {

// Calls `visit` with each descriptor this process has open, leaving out the
// one the walk itself holds; false when /proc/self/fd cannot be read.
template <typename Visit>
bool forEachOpenDescriptor(Visit visit) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return false;
  const int own = ::dirfd(dir);
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    int fd = std::atoi(entry->d_name);
    if (fd != own) visit(fd);
  }
  ::closedir(dir);
  return true;
}

// Open descriptors of this process.
inline std::size_t openDescriptors() {
  std::size_t count = 0;
  forEachOpenDescriptor([&](int) { ++count; });
  return count;
}

// Resident set size in KiB (VmRSS), 0 when unknown.
inline std::size_t residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  }
  return 0;
}

// Waits up to `limit` for the descriptor count to drop to `wanted` or below
// (a server closes its side of a connection only after it notices the
// client left); returns the last count seen.
inline std::size_t descriptorsSettleTo(std::size_t wanted, std::chrono::milliseconds limit) {
  std::size_t now = 0;
  eventually([&] { return (now = openDescriptors()) <= wanted; }, limit);
  return now;
}

// Raises the soft limit on open descriptors as far as the hard limit allows
// and returns the soft limit now in force.
inline std::size_t raiseDescriptorLimit(std::size_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < wanted) {
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY || limit.rlim_max >= wanted ? wanted : limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
  }
  return static_cast<std::size_t>(limit.rlim_cur);
}

// Lowers the soft limit on open descriptors while it lives.
class descriptorLimit {
 public:
  explicit descriptorLimit(std::size_t soft) {
    if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) throw std::runtime_error("getrlimit");
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(soft);
    if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) throw std::runtime_error("setrlimit");
  }
  ~descriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  descriptorLimit(const descriptorLimit&) = delete;
  descriptorLimit& operator=(const descriptorLimit&) = delete;

 private:
  rlimit saved_{};
};

// The open-file limit lowered so that exactly `free` more descriptors can be
// opened, until destroyed. A limit counted from the descriptors open is off
// when the process holds one numbered above their count (a harness may pass
// one down), so the gaps below the highest open descriptor are taken by
// fillers first.
class descriptorsLeft {
 public:
  explicit descriptorsLeft(std::size_t free) {
    int highest = 2;
    if (!forEachOpenDescriptor([&](int fd) { highest = std::max(highest, fd); })) {
      throw std::runtime_error("opendir");
    }
    for (;;) {
      int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) throw std::runtime_error("open /dev/null");
      if (fd > highest) {
        ::close(fd);
        break;
      }
      fillers_.push_back(fd);
    }
    limit_.emplace(static_cast<std::size_t>(highest) + 1 + free);
  }
  ~descriptorsLeft() {
    limit_.reset();
    for (int fd : fillers_) ::close(fd);
  }
  descriptorsLeft(const descriptorsLeft&) = delete;
  descriptorsLeft& operator=(const descriptorsLeft&) = delete;

 private:
  std::vector<int> fillers_;
  std::optional<descriptorLimit> limit_;
};

// Sanitizers keep freed memory and shadow state of their own, so resident
// size says nothing about the service under them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool residentSizeMeaningful = false;
#else
inline constexpr bool residentSizeMeaningful = true;
#endif

}  // namespace pricelist::testing
