// The budget for held input: room is granted in the order connections
// began to wait, nobody is passed over, and the reserve keeps a budget full
// of half-read heads from waiting on itself forever.

#include "runtime/input_budget.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace pricelist::runtime {
namespace {

class InputBudget : public ::testing::Test {
 protected:
  using account = inputBudget::account;

  // 100 bytes shared, 50 in reserve.
  inputBudget budget_{150, 50, [this](unsigned loop) { notified_.push_back(loop); }};
  std::vector<unsigned> notified_;

  std::vector<account*> granted(unsigned loop) {
    std::vector<account*> out;
    budget_.takeGranted(loop, out);
    return out;
  }
};

TEST_F(InputBudget, GrantsWhileThereIsRoomAndChargesNeverWait) {
  account a, b;
  EXPECT_TRUE(budget_.ask(a, 60));
  EXPECT_TRUE(budget_.ask(b, 40));
  // What a read left over is held already: charged even past the budget.
  budget_.charge(30);
  EXPECT_EQ(budget_.held(), 130u);
  EXPECT_EQ(budget_.waiting(), 0u);
  budget_.leave(a);
  budget_.leave(b);
  budget_.uncharge(30);
  EXPECT_EQ(budget_.held(), 0u);
}

TEST_F(InputBudget, WaitersAreServedInOrderAndNobodyIsPassedOver) {
  account big, first, second, third;
  first.loop = 1;
  second.loop = 0;
  third.loop = 1;
  ASSERT_TRUE(budget_.ask(big, 100));   // the shared part is full
  EXPECT_TRUE(budget_.ask(first, 50));  // takes the reserve
  EXPECT_TRUE(first.holdsReserve);
  EXPECT_FALSE(budget_.ask(second, 80));
  EXPECT_FALSE(budget_.ask(third, 10));  // small, but after second
  EXPECT_EQ(budget_.waiting(), 2u);

  budget_.leave(big);  // 100 free: second (80) then third (10) fit, in order
  EXPECT_EQ(notified_, (std::vector<unsigned>{0, 1}));
  EXPECT_EQ(granted(0), (std::vector<account*>{&second}));
  EXPECT_EQ(granted(1), (std::vector<account*>{&third}));
  EXPECT_EQ(second.shared, 80u);
  EXPECT_FALSE(second.handed);
  EXPECT_EQ(budget_.held(), 140u);
  for (account* a : {&first, &second, &third}) budget_.leave(*a);
  EXPECT_EQ(budget_.held(), 0u);
}

TEST_F(InputBudget, AnOlderLargerAskHoldsBackALaterSmallerOne) {
  account a, b, c;
  ASSERT_TRUE(budget_.ask(a, 90));
  ASSERT_TRUE(budget_.ask(b, 50));   // the reserve
  EXPECT_FALSE(budget_.ask(c, 20));  // 10 shared left: waits
  account d;
  EXPECT_FALSE(budget_.ask(d, 5));  // would fit, but c waits before it
  budget_.leave(b);                 // the reserve frees: c takes it, d still fits after
  std::vector<account*> both = granted(0);
  EXPECT_EQ(both, (std::vector<account*>{&c, &d}));
  EXPECT_TRUE(c.holdsReserve);
  for (account* x : {&a, &c, &d}) budget_.leave(*x);
}

// First reads, charged without asking, fill the shared part, and every head
// asks for room to go on: without the reserve none would ever be granted.
// With it, one goes on at a time, and each that finishes hands the reserve
// to the next in line.
TEST_F(InputBudget, FirstReadsFillingTheBudgetStillLetHeadsProgress) {
  std::vector<account> heads(10);
  for (std::size_t i = 0; i < heads.size(); ++i) budget_.charge(10);  // shared full
  for (account& a : heads) budget_.ask(a, 40);
  EXPECT_TRUE(heads[0].holdsReserve);
  EXPECT_EQ(budget_.waiting(), 9u);
  // Each head finishes and gives everything back; those granted go on next.
  std::vector<account*> order{&heads[0]};
  for (std::size_t i = 0; i < order.size(); ++i) {
    budget_.leave(*order[i]);
    budget_.uncharge(10);
    for (account* a : granted(0)) order.push_back(a);
  }
  ASSERT_EQ(order.size(), heads.size());
  for (std::size_t i = 0; i < heads.size(); ++i) EXPECT_EQ(order[i], &heads[i]) << i;
  EXPECT_EQ(budget_.held(), 0u);
  EXPECT_EQ(budget_.waiting(), 0u);
}

TEST_F(InputBudget, LeavingWhileWaitingOrGrantedGivesEverythingBack) {
  account a, b, c;
  ASSERT_TRUE(budget_.ask(a, 100));
  ASSERT_TRUE(budget_.ask(b, 50));
  EXPECT_FALSE(budget_.ask(c, 30));
  budget_.leave(c);  // gone while in line
  EXPECT_EQ(budget_.waiting(), 0u);
  EXPECT_FALSE(budget_.ask(c, 30));
  budget_.leave(a);  // c is granted, but its loop has not taken it yet
  EXPECT_TRUE(c.handed);
  budget_.leave(c);
  EXPECT_TRUE(granted(0).empty());
  budget_.leave(b);
  EXPECT_EQ(budget_.held(), 0u);
}

}  // namespace
}  // namespace pricelist::runtime
