#pragma once
// Owners of what a loop takes from the kernel, each let go of once, when
// its owner is destroyed: so that a constructor that fails part way leaves
// nothing behind without writing its cleanup for each way it can fail.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <utility>

namespace pricelist::runtime {

// A descriptor, closed when destroyed; -1 owns none.
class ownedFd {
 public:
  ownedFd() = default;
  explicit ownedFd(int fd) : fd_(fd) {}
  ~ownedFd() { reset(); }
  ownedFd(ownedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ownedFd& operator=(ownedFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ownedFd(const ownedFd&) = delete;
  ownedFd& operator=(const ownedFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it, to an owner that takes it
  // as a plain number (eventLoop::open); -1 when there was none.
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }

 private:
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
};

// Private anonymous memory, readable and writable, unmapped when destroyed;
// empty when the kernel refused it.
class ownedMapping {
 public:
  ownedMapping() = default;
  explicit ownedMapping(std::size_t bytes) {
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p != MAP_FAILED) {
      memory_ = static_cast<char*>(p);
      bytes_ = bytes;
    }
  }
  ~ownedMapping() {
    if (memory_) ::munmap(memory_, bytes_);
  }
  ownedMapping(ownedMapping&& other) noexcept
      : memory_(std::exchange(other.memory_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}
  ownedMapping& operator=(ownedMapping&& other) noexcept {
    std::swap(memory_, other.memory_);
    std::swap(bytes_, other.bytes_);
    return *this;
  }
  ownedMapping(const ownedMapping&) = delete;
  ownedMapping& operator=(const ownedMapping&) = delete;

  char* get() const { return memory_; }
  explicit operator bool() const { return memory_ != nullptr; }

 private:
  char* memory_ = nullptr;
  std::size_t bytes_ = 0;
};

}  // namespace pricelist::runtime
