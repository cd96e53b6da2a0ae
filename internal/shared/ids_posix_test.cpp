#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <string>

#include "internal/shared/ids.h"

namespace nimbora::shared {
namespace {

// A child forked after the parent drew an identifier does not hand out the parent's next one:
// both would otherwise come from the same pool of random bytes.
TEST(GetUUID, ForkedChildDrawsOtherIdentifiersThanItsParent) {
  (void)GetUUID();  // the parent's pool now holds the bytes of the next identifiers
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string id = GetUUID();
    const bool written =
        ::write(pipe_ends[1], id.data(), id.size()) == static_cast<ssize_t>(id.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(pipe_ends[1]);
  std::array<char, 36> from_child{};
  const ssize_t got = ::read(pipe_ends[0], from_child.data(), from_child.size());
  ::close(pipe_ends[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_EQ(got, 36);
  EXPECT_NE(std::string(from_child.data(), from_child.size()), GetUUID());
}

}  // namespace
}  // namespace nimbora::shared
