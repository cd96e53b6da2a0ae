#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

#include "internal/native/native.h"
#include "internal/platform/data_folder.h"

namespace nimbora::platform {
namespace {

namespace fs = std::filesystem;

// Wine keeps no access lists, so what the folder's list holds is not visible here; that the
// folder is made, under a name outside the code page, and then taken as the agent's own is.
TEST(GuardDataFolder, MakesAMissingFolderAndThenUsesIt) {
  const fs::path parent =
      fs::temp_directory_path() / (L"données " + std::to_wstring(std::random_device()()));
  const std::string dir = native::TextOf(parent / L"Nimbora");
  auto made = GuardDataFolder(dir);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_TRUE(fs::is_directory(native::PathOf(dir)));
  const std::string unkept = "The data folder " + dir +
                             " cannot be closed to other users: its file system keeps no access "
                             "lists";
  if (*made) {
    EXPECT_EQ(**made, unkept);
  }
  auto used = GuardDataFolder(dir);
  ASSERT_TRUE(used) << used.error().message();
  if (*used) {
    EXPECT_EQ(**used, unkept);
  }
  std::error_code ec;
  fs::remove_all(parent, ec);
}

}  // namespace
}  // namespace nimbora::platform
