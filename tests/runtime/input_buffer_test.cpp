// A connection's held input against the budget: what it holds is charged,
// more room than there is waits in line without losing a byte, and every
// byte of budget goes back when the buffer empties.

#include "runtime/input_buffer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/limits.hpp"

namespace pricelist::runtime {
namespace {

// Writes `bytes` into the buffer's room, as a read would.
void readInto(inputBuffer& b, std::string_view bytes) {
  ASSERT_GE(b.space().size(), bytes.size());
  std::copy(bytes.begin(), bytes.end(), b.space().data());
  b.commit(bytes.size());
}

TEST(InputBuffer, HoldsNothingAndChargesNothingWhenEmpty) {
  inputBudget budget(1 << 20, 0, nullptr);
  inputBuffer b;
  EXPECT_TRUE(b.empty());
  EXPECT_TRUE(b.bytes().empty());
  ASSERT_TRUE(b.keep("GET / HT", budget));
  EXPECT_EQ(b.bytes(), "GET / HT");
  EXPECT_GT(budget.held(), 8u) << "the block is charged";
  EXPECT_LE(budget.held(), 64u) << "a small block, charged as it is";
  b.consume(8);
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(budget.held(), 0u);
}

// A head that takes more than one read asks once, for what the largest head
// needs, and grows to it without asking again; every byte stays.
TEST(InputBuffer, AsksOnceThenGrowsKeepingItsBytes) {
  inputBudget budget(4 << 20, 0, nullptr);
  inputBuffer b;
  std::string all(16384, 'a');
  ASSERT_TRUE(b.keep(all, budget));
  for (int i = 0; i < 6; ++i) {
    ASSERT_EQ(b.makeRoom(16384, 0, nullptr), inputBuffer::room::ready);
    std::string more(16384, static_cast<char>('b' + i));
    readInto(b, more);
    all += more;
    EXPECT_EQ(budget.held(), inputReserveBytes) << "asked once, for the largest head";
  }
  EXPECT_EQ(b.bytes(), all);
  b.release();
  EXPECT_EQ(budget.held(), 0u);
}

TEST(InputBuffer, WaitsForRoomThenGoesOnWithEveryByte) {
  std::vector<unsigned> woken;
  // No reserve, and room for the first reads of three heads but for only two
  // of them to grow.
  const std::size_t firstRead = 16432;  // the block a read of 16 KiB leaves
  inputBudget budget(2 * inputReserveBytes + 3 * firstRead, 0, [&](unsigned loop) { woken.push_back(loop); });
  inputBuffer first, second, third;
  for (inputBuffer* b : {&first, &second, &third}) ASSERT_TRUE(b->keep(std::string(16384, 'x'), budget));
  ASSERT_EQ(budget.held(), 3 * firstRead);
  ASSERT_EQ(first.makeRoom(16384, 0, nullptr), inputBuffer::room::ready);
  ASSERT_EQ(second.makeRoom(16384, 0, nullptr), inputBuffer::room::ready);

  // No room left: the next read of `third` waits, its bytes untouched.
  EXPECT_EQ(third.makeRoom(16384, 1, nullptr), inputBuffer::room::waiting);
  EXPECT_EQ(third.bytes(), std::string(16384, 'x'));
  EXPECT_TRUE(woken.empty());

  first.release();  // its head done: the room goes to the one in line
  EXPECT_EQ(woken, (std::vector<unsigned>{1}));
  std::vector<inputBudget::account*> granted;
  budget.takeGranted(1, granted);
  ASSERT_EQ(granted.size(), 1u);
  third.takeGrant();
  ASSERT_EQ(third.makeRoom(16384, 1, nullptr), inputBuffer::room::ready);
  readInto(third, std::string(16384, 'z'));
  EXPECT_EQ(third.bytes(), std::string(16384, 'x') + std::string(16384, 'z'));
  second.release();
  third.release();
  EXPECT_EQ(budget.held(), 0u);
}

// The largest head a connection may hold needs no more than the reserve, so
// the reserve's holder can always finish its head.
TEST(InputBuffer, TheLargestHeadFitsTheReserve) {
  inputBudget budget(inputReserveBytes, inputReserveBytes, nullptr);
  inputBuffer b;
  std::size_t held = 100;
  ASSERT_TRUE(b.keep(std::string(held, 'h'), budget));
  // Reads up to one past the head limit, the most a connection holds
  // before its head is refused.
  while (held <= http::maxHeadBytes + 1) {
    ASSERT_EQ(b.makeRoom(eventLoop::readBufferBytes, 0, nullptr), inputBuffer::room::ready)
        << held << " held";
    std::size_t n = std::min<std::size_t>(eventLoop::readBufferBytes, b.space().size());
    b.commit(n);
    held += n;
  }
  EXPECT_LE(budget.held(), inputReserveBytes);
  b.release();
}

}  // namespace
}  // namespace pricelist::runtime
