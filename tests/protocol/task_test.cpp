// The handlers' coroutine type: who resumes whom, how faults travel, and
// where frame memory comes from.

#include "protocol/task.hpp"

#include <gtest/gtest.h>

#include <coroutine>
#include <stdexcept>
#include <string>
#include <vector>

namespace pricelist::http {
namespace {

// A suspension point resumed from outside, as the connection resumes a
// writer waiting for its socket.
struct parked {
  std::coroutine_handle<>* slot;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) noexcept { *slot = h; }
  void await_resume() const noexcept {}
};

task leaf(std::vector<std::string>& log, std::coroutine_handle<>* slot) {
  log.push_back("leaf starts");
  if (slot) co_await parked{slot};
  log.push_back("leaf ends");
}

task middle(std::vector<std::string>& log, std::coroutine_handle<>* slot) {
  log.push_back("middle starts");
  co_await leaf(log, slot);
  log.push_back("middle ends");
}

TEST(Task, LazyUntilStartedAndRunsToTheEndWithoutSuspending) {
  std::vector<std::string> log;
  task t = middle(log, nullptr);
  EXPECT_TRUE(log.empty());
  EXPECT_FALSE(t.done());
  t.start();
  EXPECT_TRUE(t.done());
  EXPECT_EQ(log, (std::vector<std::string>{"middle starts", "leaf starts", "leaf ends", "middle ends"}));
}

TEST(Task, ResumingTheInnermostFrameFinishesTheWholeChain) {
  std::vector<std::string> log;
  std::coroutine_handle<> slot;
  task t = middle(log, &slot);
  t.start();
  ASSERT_FALSE(t.done());
  ASSERT_TRUE(slot);
  EXPECT_EQ(log.size(), 2u);
  slot.resume();
  EXPECT_TRUE(t.done());
  EXPECT_EQ(log.back(), "middle ends");
}

task thrower() {
  throw std::runtime_error("boom");
  co_return;
}

task catcher(std::string& seen) {
  try {
    co_await thrower();
  } catch (const std::exception& e) {
    seen = e.what();
  }
}

task passesOn() { co_await thrower(); }

TEST(Task, FaultsReachTheAwaiterOrTheOwner) {
  std::string seen;
  task caught = catcher(seen);
  caught.start();
  EXPECT_TRUE(caught.done());
  EXPECT_EQ(seen, "boom");
  EXPECT_FALSE(caught.fault());

  task uncaught = passesOn();
  uncaught.start();
  ASSERT_TRUE(uncaught.done());
  ASSERT_TRUE(uncaught.fault());
  EXPECT_THROW(std::rethrow_exception(uncaught.fault()), std::runtime_error);
}

task step() { co_return; }

task manySteps(int n, int& count) {
  for (int i = 0; i < n; ++i) {
    co_await step();
    ++count;
  }
}

// A page of a million rows awaits a million short tasks that end without
// suspending; each must return to its caller without a stack frame left.
TEST(Task, AMillionFinishedAwaitsDoNotGrowTheStack) {
  int count = 0;
  task t = manySteps(1'000'000, count);
  t.start();
  EXPECT_TRUE(t.done());
  EXPECT_EQ(count, 1'000'000);
}

TEST(Task, DestroyingASuspendedChainFreesEveryFrame) {
  std::vector<std::string> log;
  std::coroutine_handle<> slot;
  {
    task t = middle(log, &slot);
    t.start();
    ASSERT_FALSE(t.done());
  }  // a connection that ends mid-answer drops its task: the sanitizer builds see a leak here
  EXPECT_EQ(log.size(), 2u);
}

TEST(FramePool, FreedFramesAreReusedAndTheKeptNumberIsBounded) {
  void* a = framePool::allocate(200);
  framePool::release(a, 200);
  std::size_t kept = framePool::keptBlocks();
  EXPECT_GE(kept, 1u);
  // Same size class: the block comes back.
  void* b = framePool::allocate(240);
  EXPECT_EQ(a, b);
  EXPECT_EQ(framePool::keptBlocks(), kept - 1);
  framePool::release(b, 240);

  // After a burst of frames of one size, only a bounded number stay.
  std::vector<void*> burst;
  for (int i = 0; i < 10000; ++i) burst.push_back(framePool::allocate(512));
  for (void* p : burst) framePool::release(p, 512);
  EXPECT_LE(framePool::keptBlocks(), kept + 64);

  // Beyond the largest class, frames go straight to the heap.
  std::size_t before = framePool::keptBlocks();
  void* big = framePool::allocate(1 << 20);
  framePool::release(big, 1 << 20);
  EXPECT_EQ(framePool::keptBlocks(), before);
}

}  // namespace
}  // namespace pricelist::http
