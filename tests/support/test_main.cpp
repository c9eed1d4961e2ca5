// The main of unit_tests: Google Test's flags, then --engine=uring or
// --engine=epoll, the engine of every loop and server the tests start
// (support/engine.hpp). PRICELIST_ENGINE_SUITES is the filter, in
// --gtest_filter's form, of the suites run on both engines.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "runtime/loop.hpp"
#include "support/engine.hpp"

namespace pricelist::testing {
namespace {

runtime::engineKind chosen = runtime::engineKind::uring;
// On the io_uring pass, when the kernel gives no usable ring.
bool noRing = false;

// '*' stands for any run of characters, '?' for any one.
bool matchesPattern(std::string_view name, std::string_view pattern) {
  if (pattern.empty()) return name.empty();
  if (pattern.front() == '*') {
    return matchesPattern(name, pattern.substr(1)) ||
           (!name.empty() && matchesPattern(name.substr(1), pattern));
  }
  return !name.empty() && (pattern.front() == '?' || pattern.front() == name.front()) &&
         matchesPattern(name.substr(1), pattern.substr(1));
}

// Whether the test is in one of the suites run on both engines.
bool inEngineSuites(const ::testing::TestInfo& test) {
  const std::string name = std::string(test.test_suite_name()) + "." + test.name();
  std::string_view filter = PRICELIST_ENGINE_SUITES;
  for (;;) {
    std::size_t end = filter.find(':');
    if (matchesPattern(name, filter.substr(0, end))) return true;
    if (end == std::string_view::npos) return false;
    filter.remove_prefix(end + 1);
  }
}

// On the io_uring pass with no ring. A skip recorded as a test starts keeps
// its fixture's SetUp and its body from running, not its fixture's
// constructor (nor its suite's SetUpTestSuite).
class skipWithoutRing final : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo& test) override {
    if (inEngineSuites(test))
      GTEST_SKIP() << "io_uring is not usable here; --engine=epoll runs this test on epoll";
  }
};

}  // namespace

// Asked by a test, or by a suite's SetUpTestSuite for the tests it runs.
runtime::engineKind engineUnderTest() {
  const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
  bool inSuites = true;
  if (const ::testing::TestInfo* test = unit.current_test_info()) {
    inSuites = inEngineSuites(*test);
  } else if (const ::testing::TestSuite* suite = unit.current_test_suite()) {
    for (int i = 0; i < suite->total_test_count() && inSuites; ++i)
      inSuites = inEngineSuites(*suite->GetTestInfo(i));
  }
  if (!inSuites) {
    ADD_FAILURE() << "this starts a loop or a server, so its suite belongs among those run on both engines "
                  << "(engine_suites in tests/CMakeLists.txt)";
  }
  // What a skipped test's fixture makes before the skip takes effect is
  // made, on the one engine there is, and serves nothing.
  return noRing ? runtime::engineKind::epoll : chosen;
}

}  // namespace pricelist::testing

int main(int argc, char** argv) {
  using pricelist::runtime::engineKind;
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--engine=uring") {
      pricelist::testing::chosen = engineKind::uring;
    } else if (arg == "--engine=epoll") {
      pricelist::testing::chosen = engineKind::epoll;
    } else {
      std::fprintf(stderr,
                   "%s: unknown argument %s (besides Google Test's: --engine=uring or --engine=epoll)\n",
                   argv[0], argv[i]);
      return 2;
    }
  }
  if (pricelist::testing::chosen == engineKind::uring && !pricelist::runtime::eventLoop::uringUsable()) {
    pricelist::testing::noRing = true;
    ::testing::UnitTest::GetInstance()->listeners().Append(new pricelist::testing::skipWithoutRing);
  }
  return RUN_ALL_TESTS();
}
