#include "runtime/input_buffer.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "runtime/limits.hpp"

namespace pricelist::http {

namespace {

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

struct inputBuffer::holding {
  explicit holding(inputBudget& b) : budget(b) {}
  inputBudget& budget;
  inputBudget::account account;  // charged: the capacity, and while waiting what is asked
  char* data = nullptr;
  std::size_t capacity = 0;
  std::size_t wanted = 0;  // the capacity to grow to once granted
  std::uint32_t begin = 0;
  std::uint32_t end = 0;
};

std::string_view inputBuffer::bytes() const {
  if (!h_) return {};
  return {h_->data + h_->begin, h_->end - h_->begin};
}

bool inputBuffer::empty() const { return !h_ || h_->begin == h_->end; }

bool inputBuffer::keep(std::string_view rest, inputBudget& budget, unsigned loop, void* owner) {
  release();
  h_ = new (std::nothrow) holding(budget);
  if (!h_) return false;
  h_->account.loop = loop;
  h_->account.owner = owner;
  std::size_t bytes = blockBytes(rest.size());
  h_->data = growBlock(nullptr, 0, 0, bytes);
  if (!h_->data) {
    release();
    return false;
  }
  h_->capacity = bytes;
  budget.charge(h_->account, bytes);
  std::memcpy(h_->data, rest.data(), rest.size());
  h_->end = static_cast<std::uint32_t>(rest.size());
  return true;
}

inputBuffer::room inputBuffer::makeRoom(std::size_t bytes) {
  holding& h = *h_;
  std::size_t held = h.end - h.begin;
  if (h.capacity - h.end >= bytes) return room::ready;
  if (h.capacity - held >= bytes) {
    // Room at the front: what was consumed is not kept.
    std::memmove(h.data, h.data + h.begin, held);
    h.begin = 0;
    h.end = static_cast<std::uint32_t>(held);
    return room::ready;
  }
  std::size_t capacity = blockBytes(std::max(held + bytes, std::min(maxHeldInputBytes, h.capacity * 2)));
  if (!h.budget.ask(h.account, capacity - h.capacity)) {
    h.wanted = capacity;
    return room::waiting;
  }
  return grow(capacity);
}

inputBuffer::room inputBuffer::roomGranted() { return grow(h_->wanted); }

inputBuffer::room inputBuffer::grow(std::size_t capacity) {
  holding& h = *h_;
  std::size_t held = h.end - h.begin;
  if (h.begin > 0) std::memmove(h.data, h.data + h.begin, held);
  char* grown = growBlock(h.data, held, h.capacity, capacity);
  if (!grown) return room::failed;
  h.data = grown;
  h.capacity = capacity;
  h.begin = 0;
  h.end = static_cast<std::uint32_t>(held);
  return room::ready;
}

std::span<char> inputBuffer::space() { return {h_->data + h_->end, h_->capacity - h_->end}; }

void inputBuffer::commit(std::size_t n) { h_->end += static_cast<std::uint32_t>(n); }

void inputBuffer::consume(std::size_t n) {
  if (n == 0) return;
  h_->begin += static_cast<std::uint32_t>(n);
  if (h_->begin == h_->end) release();
}

void inputBuffer::release() {
  if (!h_) return;
  h_->budget.leave(h_->account);
  freeBlock(h_->data, h_->capacity);
  delete h_;
  h_ = nullptr;
}

}  // namespace pricelist::http
