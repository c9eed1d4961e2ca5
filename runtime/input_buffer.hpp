#pragma once
// The bytes a connection holds between reads: the start of a head still
// incomplete, or requests waiting behind an answer that waits on its socket.
// Empty (no memory at all) for a connection between requests, which is
// almost every connection most of the time.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace pricelist::http {

class inputBuffer {
 public:
  inputBuffer() = default;
  ~inputBuffer() { release(); }
  inputBuffer(const inputBuffer&) = delete;
  inputBuffer& operator=(const inputBuffer&) = delete;

  std::string_view bytes() const { return {data_ + begin_, end_ - begin_}; }
  bool empty() const { return begin_ == end_; }

  // Drops the first n bytes; the memory goes back once none are left.
  void consume(std::size_t n);
  // Appends bytes, growing the block by doubling (sized to what arrived, not
  // to any limit). False when memory ran out; nothing is appended then.
  bool append(std::string_view more);
  // Gives the memory back.
  void release();

 private:
  char* data_ = nullptr;
  std::uint32_t capacity_ = 0;
  std::uint32_t begin_ = 0;
  std::uint32_t end_ = 0;
};

}  // namespace pricelist::http
