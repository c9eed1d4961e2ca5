#include "runtime/input_buffer.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "protocol/request_head.hpp"
#include "runtime/loop.hpp"

namespace pricelist::http {

namespace {

// What a connection can come to hold: a head still incomplete at the limit,
// the "\r" of its last line and one read past it. Doubling stops there.
constexpr std::size_t maxHeldBytes = maxHeadBytes + 2 + eventLoop::readBufferBytes;

// Blocks beyond this come straight from the system, so what a burst of
// large heads took goes back the moment each connection is done, rather
// than staying in the allocator's arenas.
constexpr std::size_t mappedBlockBytes = 65536;
constexpr std::size_t pageBytes = 4096;

std::size_t blockBytes(std::size_t wanted) {
  if (wanted <= mappedBlockBytes) return (wanted + 63) / 64 * 64;
  return (wanted + pageBytes - 1) / pageBytes * pageBytes;
}

void freeBlock(char* block, std::size_t bytes) {
  if (!block) return;
  if (bytes > mappedBlockBytes) {
    ::munmap(block, bytes);
  } else {
    std::free(block);
  }
}

// A mapped block grows into a new mapping and a copy rather than by mremap:
// ThreadSanitizer does not follow mremap and would take a reused address for
// a race, and doubling keeps the copies below the head's size.
char* growBlock(char* old, std::size_t used, std::size_t oldBytes, std::size_t newBytes) {
  if (newBytes <= mappedBlockBytes) return static_cast<char*>(std::realloc(old, newBytes));
  void* p = ::mmap(nullptr, newBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  if (used) std::memcpy(p, old, used);
  freeBlock(old, oldBytes);
  return static_cast<char*>(p);
}

}  // namespace

void inputBuffer::consume(std::size_t n) {
  begin_ += static_cast<std::uint32_t>(n);
  if (begin_ == end_) release();
}

bool inputBuffer::append(std::string_view more) {
  if (more.empty()) return true;
  std::size_t held = end_ - begin_;
  if (begin_ > 0 && end_ + more.size() > capacity_) {
    // Room at the front first: what was consumed is not kept.
    std::memmove(data_, data_ + begin_, held);
    begin_ = 0;
    end_ = static_cast<std::uint32_t>(held);
  }
  if (end_ + more.size() > capacity_) {
    std::size_t want = std::max(held + more.size(), std::min(maxHeldBytes, std::size_t{capacity_} * 2));
    std::size_t bytes = blockBytes(want);
    char* grown = growBlock(data_, held, capacity_, bytes);
    if (!grown) return false;
    data_ = grown;
    capacity_ = static_cast<std::uint32_t>(bytes);
  }
  std::memcpy(data_ + end_, more.data(), more.size());
  end_ += static_cast<std::uint32_t>(more.size());
  return true;
}

void inputBuffer::release() {
  freeBlock(data_, capacity_);
  data_ = nullptr;
  capacity_ = begin_ = end_ = 0;
}

}  // namespace pricelist::http
