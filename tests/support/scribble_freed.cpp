// Freed memory overwritten at once, in the socket-test binaries: a send the
// kernel reads after its block was freed (which no sanitizer sees, the
// reader being the kernel) then carries filler instead of old bytes that
// would still sit there, so a wire test comparing answers byte for byte
// catches it. glibc fills blocks past its small per-thread caches on free
// with the byte given (M_PERTURB), and freshly allocated ones with its
// complement; the suites that measure resident memory go without, since
// filling new blocks touches their pages.

#include <malloc.h>

#include <gtest/gtest.h>

#include <string_view>

namespace {

class scribbleFreed final : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo& test) override {
    const bool measuresMemory = std::string_view(test.test_suite_name()) == "HostileClients";
    mallopt(M_PERTURB, measuresMemory ? 0 : 0xa5);
  }
  void OnTestEnd(const ::testing::TestInfo&) override { mallopt(M_PERTURB, 0); }
};

const bool registered = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new scribbleFreed);
  return true;
}();

}  // namespace
