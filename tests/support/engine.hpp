#pragma once
// The I/O engine that the event loops and servers of a test run on. It is a
// setting of the test process, --engine=uring (the default) or
// --engine=epoll (tests/support/test_main.cpp), so that one binary covers
// both: ctest runs the suites that start a loop or a server once more with
// --engine=epoll, under names that start with "epoll." (tests/CMakeLists.txt
// lists those suites).

#include "runtime/loop.hpp"

namespace pricelist::testing {

// io_uring or epoll, never automatic: where the kernel gives no usable ring,
// the io_uring pass skips these suites' tests as they start, saying why,
// instead of running them on epoll a second time (what their fixtures make
// before the skip takes effect gets epoll, and serves nothing). Fails the
// calling test when its suite is not among those run on both engines, which
// would leave it on one engine only.
runtime::engineKind engineUnderTest();

}  // namespace pricelist::testing
