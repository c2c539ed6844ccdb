#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <utility>

#include "util/fd.hpp"

namespace kiv {
namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }
int openNull() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(Fd, OwnershipMovesAndTheDescriptorClosesOnce) {
  int number = -1;
  {
    Fd first(openNull());
    number = first.get();
    ASSERT_TRUE(first.valid());
    Fd second(std::move(first));
    EXPECT_FALSE(first.valid());
    EXPECT_EQ(second.get(), number);
    Fd third;
    third = std::move(second);
    EXPECT_FALSE(second.valid());
    EXPECT_TRUE(isOpen(number));
  }
  EXPECT_FALSE(isOpen(number));

  // Taking another descriptor closes the one held, and only that one.
  Fd held(openNull());
  const int old = held.get();
  const int replacement = openNull();
  held = Fd(replacement);
  EXPECT_FALSE(isOpen(old));
  EXPECT_TRUE(isOpen(replacement));
  held.reset(replacement);
  EXPECT_TRUE(isOpen(replacement));
}

TEST(Fd, ReleasedDescriptorStaysOpen) {
  int raw = -1;
  {
    Fd owner(openNull());
    raw = owner.release();
    EXPECT_FALSE(owner.valid());
  }
  EXPECT_TRUE(isOpen(raw));
  ::close(raw);
}

TEST(Fd, ExplicitCloseReportsAndLeavesNothingToCloseAgain) {
  Fd first(openNull());
  const int number = first.get();
  ASSERT_TRUE(first.close("close first"));
  EXPECT_FALSE(first.valid());
  // The lowest free number is the one just closed: a second close by the
  // emptied owner would take this file away.
  Fd second(openNull());
  ASSERT_EQ(second.get(), number);
  { Fd gone = std::move(first); }
  EXPECT_TRUE(isOpen(number));

  Fd bogus(INT_MAX);
  auto closed = bogus.close("close /etc/KIVSystem");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "close /etc/KIVSystem: Bad file descriptor");
}

}  // namespace
}  // namespace kiv
