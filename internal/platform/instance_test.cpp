/*
 * Claims the instance lock on a fresh temporary folder twice from one process, expects the second
 * claim to fail with this process's id and the folder in its message, and expects a new claim to
 * succeed once the first has gone out of scope.
 */
#include "internal/platform/instance.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

#ifdef _WIN32
#include <process.h>
#define getpid _getpid
#else
#include <unistd.h>
#endif

namespace nimbora::platform {
namespace {

TEST(LockInstance, ASecondAgentIsRefusedWithTheHoldersNameUntilTheFirstGoes) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("nimbora-instance-" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(dir);
  {
    auto first = LockInstance(dir.string());
    ASSERT_TRUE(first) << first.error().message();
    auto second = LockInstance(dir.string());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "Another Nimbora Agent (process " +
                                            std::to_string(getpid()) + ") is already running on " +
                                            dir.string());
  }
  auto again = LockInstance(dir.string());
  EXPECT_TRUE(again) << again.error().message();
  // Releases the lock before its folder is deleted; EXPECT_TRUE does not end the test, so a failed
  // claim still reaches this line.
  if (again) again->reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace nimbora::platform
