#include <gtest/gtest.h>

#include <filesystem>

#include "internal/platform/folders.h"
#include "internal/shared/scoped_env_testing.h"

namespace nimbora::platform {
namespace {

TEST(WindowsProgramData, TheEnvironmentFirstThenTheKnownFolder) {
  shared::testing::ScopedEnv env;
  env.Set("ProgramData", "D:\\Data");
  EXPECT_EQ(ProgramDataFolder(), "D:\\Data");
  // An empty value removes the variable on Windows; the shell still knows the folder.
  env.Set("ProgramData", "");
  const std::filesystem::path known = ProgramDataFolder();
  EXPECT_TRUE(known.is_absolute()) << known;
  EXPECT_NE(known, "D:\\Data");
}

}  // namespace
}  // namespace nimbora::platform
