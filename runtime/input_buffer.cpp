#include "runtime/input_buffer.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "runtime/limits.hpp"

namespace pricelist::runtime {

namespace {

// Blocks of more than a page come straight from the system, so what a burst
// of large heads took goes back the moment each connection is done. From
// the allocator, blocks that grow by doubling leave holes in its arenas that
// count as resident: with the threshold at 64 KiB, 2,000 heads of 1 MiB
// peaked 115 MiB above the start under a 64 MiB budget, and kept 29 MiB
// after. Short partial heads, the common case, stay small allocations.
constexpr std::size_t mappedBlockBytes = 16384 + 1024;
constexpr std::size_t pageBytes = 4096;

// Small blocks in steps of 16 bytes, as the allocator hands them out: a
// connection that sent half a short head holds one block of about 80 bytes.
std::size_t blockBytes(std::size_t wanted) {
  if (wanted <= mappedBlockBytes) return (wanted + 15) / 16 * 16;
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
// a race. A head grows into one at most once, straight to the largest size.
// Its pages are filled in by the one mmap call: a fault for each page took
// a third of the loop's time under a burst of 1 MiB heads (on a virtual
// machine, where a fault is dear), and every page is charged already.
char* growBlock(char* old, std::size_t used, std::size_t oldBytes, std::size_t newBytes) {
  if (newBytes <= mappedBlockBytes) return static_cast<char*>(std::realloc(old, newBytes));
  void* p =
      ::mmap(nullptr, newBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  if (used) std::memcpy(p, old, used);
  freeBlock(old, oldBytes);
  return static_cast<char*>(p);
}

}  // namespace

// The front of a held block; the bytes follow it.
struct inputBuffer::block {
  inputBudget* budget;
  inputBudget::account* account;  // made at the first ask; charged what it asked
  std::uint32_t size;             // of the whole block
  std::uint32_t charged;          // charged without asking: the first block
  std::uint32_t begin;            // of the bytes after the front
  std::uint32_t end;
  bool granted;  // the budget gave the room asked for: grow at the next read

  char* bytes() { return reinterpret_cast<char*>(this + 1); }
  std::size_t capacity() const { return size - sizeof(block); }
};

std::string_view inputBuffer::bytes() const {
  if (!b_) return {};
  return {b_->bytes() + b_->begin, b_->end - b_->begin};
}

bool inputBuffer::keep(std::string_view rest, inputBudget& budget) {
  release();
  std::size_t size = blockBytes(sizeof(block) + rest.size());
  char* memory = growBlock(nullptr, 0, 0, size);
  if (!memory) return false;
  b_ = new (memory) block{&budget,
                          nullptr,
                          static_cast<std::uint32_t>(size),
                          static_cast<std::uint32_t>(size),
                          0,
                          static_cast<std::uint32_t>(rest.size()),
                          false};
  budget.charge(size);
  if (!rest.empty()) std::memcpy(b_->bytes(), rest.data(), rest.size());
  return true;
}

bool inputBuffer::append(std::string_view more, inputBudget& budget) {
  if (!b_) return keep(more, budget);
  block& b = *b_;
  std::size_t held = b.end - b.begin;
  if (b.capacity() - b.end < more.size()) {
    if (b.capacity() - held >= more.size()) {
      std::memmove(b.bytes(), b.bytes() + b.begin, held);
      b.begin = 0;
      b.end = static_cast<std::uint32_t>(held);
    } else {
      std::size_t oldSize = b.size;
      std::size_t size = blockBytes(sizeof(block) + held + more.size());
      if (grow(size) != room::ready) return false;
      b_->charged += static_cast<std::uint32_t>(size - oldSize);
      budget.charge(size - oldSize);
    }
  }
  std::memcpy(b_->bytes() + b_->end, more.data(), more.size());
  b_->end += static_cast<std::uint32_t>(more.size());
  return true;
}

inputBuffer::room inputBuffer::makeRoom(std::size_t bytes, unsigned loop, roomWaiter* waiter) {
  block& b = *b_;
  std::size_t held = b.end - b.begin;
  if (b.capacity() - b.end >= bytes) return room::ready;
  if (b.capacity() - held >= bytes) {
    // Room at the front: what was consumed is not kept.
    std::memmove(b.bytes(), b.bytes() + b.begin, held);
    b.begin = 0;
    b.end = static_cast<std::uint32_t>(held);
    return room::ready;
  }
  // A head that takes more than one read asks once, for what the largest
  // head needs, and grows to it at once: it finishes without asking again,
  // so heads once begun always finish and give their room back. Asking a
  // little at each doubling let thousands of heads grow in step until the
  // budget was full of half-read heads that each waited for the others; and
  // growing by doubling copied each head again at every step.
  std::size_t size = blockBytes(std::max(sizeof(block) + held + bytes, sizeof(block) + maxHeldInputBytes));
  if (b.account) return b.granted ? grow(size) : room::waiting;
  b.account = new (std::nothrow) inputBudget::account;
  if (!b.account) return room::failed;
  b.account->loop = loop;
  b.account->waiter = waiter;
  std::size_t whole = inputReserveBytes > b.charged ? inputReserveBytes - b.charged : 0;
  if (!b.budget->ask(*b.account, whole)) return room::waiting;
  b.granted = true;
  return grow(size);
}

void inputBuffer::takeGrant() { b_->granted = true; }

inputBuffer::room inputBuffer::grow(std::size_t size) {
  std::size_t held = b_->end - b_->begin;
  if (b_->begin > 0) std::memmove(b_->bytes(), b_->bytes() + b_->begin, held);
  b_->begin = 0;
  b_->end = static_cast<std::uint32_t>(held);
  std::size_t oldSize = b_->size;
  char* grown = growBlock(reinterpret_cast<char*>(b_), sizeof(block) + held, oldSize, size);
  if (!grown) return room::failed;
  b_ = reinterpret_cast<block*>(grown);
  b_->size = static_cast<std::uint32_t>(size);
  return room::ready;
}

std::span<char> inputBuffer::space() { return {b_->bytes() + b_->end, b_->capacity() - b_->end}; }

void inputBuffer::commit(std::size_t n) { b_->end += static_cast<std::uint32_t>(n); }

void inputBuffer::consume(std::size_t n) {
  if (n == 0) return;
  b_->begin += static_cast<std::uint32_t>(n);
  if (b_->begin == b_->end) release();
}

void inputBuffer::release() {
  if (!b_) return;
  block& b = *b_;
  if (b.account) {
    b.budget->leave(*b.account);
    delete b.account;
  }
  b.budget->uncharge(b.charged);
  freeBlock(reinterpret_cast<char*>(b_), b.size);
  b_ = nullptr;
}

}  // namespace pricelist::runtime
