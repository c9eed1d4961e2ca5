#pragma once
// The bytes a connection holds between reads: the start of a head still
// incomplete, or requests waiting behind an answer that waits on its socket.
// Empty, it is one pointer and no memory at all, as almost every connection
// is almost all the time; holding, it is one block, its bookkeeping at the
// front. What it holds is charged to the process's input budget; more room
// than the budget has waits in the budget's line.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "runtime/input_budget.hpp"

namespace pricelist::runtime {

class inputBuffer {
 public:
  enum class room : unsigned char {
    ready,    // there is room for the read
    waiting,  // the budget has none now: in line until roomGranted()
    failed,   // memory ran out
  };

  inputBuffer() = default;
  ~inputBuffer() { release(); }
  inputBuffer(const inputBuffer&) = delete;
  inputBuffer& operator=(const inputBuffer&) = delete;

  std::string_view bytes() const;
  // A buffer holds memory only while it holds bytes, or waits for room for
  // its first read: it gives everything back the moment the last byte is
  // consumed.
  bool empty() const { return b_ == nullptr; }
  std::size_t size() const { return bytes().size(); }

  // Keeps bytes of a read that could not be taken yet, into an empty
  // buffer: charged to `budget` without asking (they are read already).
  // False when memory ran out.
  bool keep(std::string_view rest, inputBudget& budget);
  // Adds bytes that arrived after those held (into an empty buffer, as
  // keep): what they need beyond the block is charged without asking, since
  // they are read already. False when memory ran out.
  bool append(std::string_view more, inputBudget& budget);

  // Room for `bytes` more after what is held, for the next read into
  // space(); past the first block, the block grows once, to what the
  // largest head needs. Asks the budget on behalf of `waiter`, served by
  // loop `loop`.
  room makeRoom(std::size_t bytes, unsigned loop, roomWaiter* waiter);
  // The budget granted the room makeRoom waited for (its loop was told): the
  // next makeRoom takes it.
  void takeGrant();
  std::span<char> space();
  void commit(std::size_t n);

  // Drops the first n bytes; once none are left, everything goes back.
  void consume(std::size_t n);
  // Gives the memory and its budget back, and leaves the budget's line.
  void release();

 private:
  struct block;
  room grow(std::size_t capacity);

  block* b_ = nullptr;
};

}  // namespace pricelist::runtime
