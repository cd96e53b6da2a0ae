#include <gtest/gtest.h>

#include <filesystem>

#include "internal/native/folders.h"
#include "internal/shared/testing/scoped_env_testing.h"

namespace nimbora::native {
namespace {

// A process started with an environment of its own may lack the variable or carry another
// value; the machine's folder comes from the shell either way.
TEST(WindowsMachineDataFolder, ComesFromTheShellNotTheEnvironment) {
  shared::testing::ScopedEnv env;
  env.Set("ProgramData", "D:\\Data");
  const std::filesystem::path known = MachineDataFolder();
  EXPECT_TRUE(known.is_absolute()) << known;
  EXPECT_NE(known, "D:\\Data");
}

}  // namespace
}  // namespace nimbora::native
