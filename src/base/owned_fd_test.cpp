#include "base/owned_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

#include <gtest/gtest.h>

namespace tavik {
namespace {

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// Two ends of a pipe: a closed write end shows as end of file on the read
// end, which tells a close that happened from one that did not, even if
// the number is reused.
struct PipeEnds {
  int read = -1, write = -1;
};
PipeEnds MakePipe() {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  return {fds[0], fds[1]};
}
bool WriteEndClosed(int read_end) {
  char c;
  ::fcntl(read_end, F_SETFL, O_NONBLOCK);
  return ::read(read_end, &c, 1) == 0;
}

// A second close would hit whatever took the number meanwhile: here a
// descriptor opened after the new owner closed it, which usually gets the
// same number back.
TEST(OwnedFdTest, MovedFromIsNotClosedTwice) {
  PipeEnds p = MakePipe();
  OwnedFd reader(p.read);
  std::optional<OwnedFd> first(std::in_place, p.write);
  std::optional<OwnedFd> assigned(std::in_place);
  {
    OwnedFd second(std::move(*first));
    EXPECT_FALSE(first->valid());
    *assigned = std::move(second);
    EXPECT_FALSE(second.valid());
  }
  EXPECT_FALSE(WriteEndClosed(p.read));
  assigned.reset();
  EXPECT_TRUE(WriteEndClosed(p.read));
  OwnedFd bystander(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(bystander.valid());
  first.reset();
  EXPECT_TRUE(IsOpen(bystander.get()));
}

TEST(OwnedFdTest, MoveAssignClosesWhatWasOwned) {
  PipeEnds a = MakePipe();
  PipeEnds b = MakePipe();
  OwnedFd a_read(a.read), b_read(b.read);
  OwnedFd held(a.write);
  held = OwnedFd(b.write);
  EXPECT_TRUE(WriteEndClosed(a.read));
  EXPECT_FALSE(WriteEndClosed(b.read));
  EXPECT_EQ(held.get(), b.write);
}

TEST(OwnedFdTest, ReleaseHandsOverAndCloseReports) {
  PipeEnds p = MakePipe();
  OwnedFd reader(p.read);
  OwnedFd owner(p.write);
  const int fd = owner.release();
  EXPECT_FALSE(owner.valid());
  owner.reset();
  EXPECT_FALSE(WriteEndClosed(p.read));
  OwnedFd again(fd);
  EXPECT_EQ(again.Close(), 0);
  EXPECT_FALSE(again.valid());
  EXPECT_TRUE(WriteEndClosed(p.read));
  EXPECT_EQ(again.Close(), 0);  // nothing left to close
}

}  // namespace
}  // namespace tavik
