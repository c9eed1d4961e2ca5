// The descriptor owner that carries an accepted socket from accept to the
// loop that serves it: exactly one owner closes it, and one that hands it on
// closes nothing.

#include "runtime/owned.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <utility>

namespace pricelist::runtime {
namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int openNull() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(OwnedFd, OneOwnerClosesItAndOneThatHandsItOnDoesNot) {
  int a = openNull();
  int b = openNull();
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  {
    ownedFd first(a);
    ownedFd second(std::move(first));
    EXPECT_FALSE(first);
    EXPECT_EQ(second.get(), a);
    ownedFd third(b);
    // Taking another's descriptor closes the one it had.
    third = std::move(second);
    EXPECT_FALSE(isOpen(b));
    EXPECT_TRUE(isOpen(a));
    EXPECT_EQ(third.get(), a);
  }
  EXPECT_FALSE(isOpen(a)) << "the last owner closes it when it goes";

  int c = openNull();
  ASSERT_GE(c, 0);
  {
    ownedFd handedOn(c);
    EXPECT_EQ(handedOn.release(), c);
    EXPECT_FALSE(handedOn);
    EXPECT_EQ(handedOn.release(), -1);
  }
  EXPECT_TRUE(isOpen(c)) << "released: its new owner closes it";
  ::close(c);
}

}  // namespace
}  // namespace pricelist::runtime
