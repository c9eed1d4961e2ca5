#include "protocol/task.hpp"

#include <new>

namespace pricelist::http::framePool {

namespace {

constexpr std::size_t classStepBytes = 64;
constexpr std::size_t classCount = 64;  // frames up to 4 KiB are pooled
// A thread keeps at most this many free blocks per class: enough for every
// frame of the requests in flight on a loop, little after a burst.
constexpr std::size_t keptPerClass = 64;

struct freeBlock {
  freeBlock* next;
};

struct pool {
  freeBlock* heads[classCount] = {};
  std::size_t counts[classCount] = {};

  ~pool() {
    for (std::size_t c = 0; c < classCount; ++c) {
      while (freeBlock* b = heads[c]) {
        heads[c] = b->next;
        ::operator delete(b);
      }
    }
  }
};

thread_local pool local;

constexpr std::size_t classOf(std::size_t bytes) { return (bytes + classStepBytes - 1) / classStepBytes - 1; }

}  // namespace

void* allocate(std::size_t bytes) {
  std::size_t c = classOf(bytes);
  if (c >= classCount) return ::operator new(bytes);
  if (freeBlock* b = local.heads[c]) {
    local.heads[c] = b->next;
    --local.counts[c];
    return b;
  }
  return ::operator new((c + 1) * classStepBytes);
}

void release(void* block, std::size_t bytes) noexcept {
  std::size_t c = classOf(bytes);
  if (c >= classCount || local.counts[c] >= keptPerClass) {
    ::operator delete(block);
    return;
  }
  auto* b = static_cast<freeBlock*>(block);
  b->next = local.heads[c];
  local.heads[c] = b;
  ++local.counts[c];
}

std::size_t keptBlocks() noexcept {
  std::size_t n = 0;
  for (std::size_t c : local.counts) n += c;
  return n;
}

}  // namespace pricelist::http::framePool
