/*
 * Checks where the agent's folders and files are placed and which modes the folders get. Each test
 * points the ProgramData variable at a fresh temporary folder, runs the lookups, which create
 * missing folders as they go, and then reads the modes back from disk. Missing folders must come
 * out as 0755, existing ones must keep their mode, and without the variable the base folder is
 * "/var/lib".
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <random>
#include <string>

#include "internal/shared/paths.h"
#include "internal/shared/testing/scoped_env_testing.h"

namespace nimbora::shared {
namespace {

namespace fs = std::filesystem;

class PathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    root_ = fs::temp_directory_path() / ("paths_test_" + std::to_string(rd()));
    fs::create_directories(root_);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // Keeps just the nine permission bits, so a set-group-ID or sticky bit does not upset the
  // comparison.
  static unsigned Mode(const fs::path& path) {
    return static_cast<unsigned>(fs::status(path).permissions()) & 0777u;
  }

  // Every lookup the agent makes, as a start-up and the workers' passes make them.
  static void LookUpEverything() {
    (void)GetDataDir();
    (void)GetDatabasePath();
    (void)GetLogDir();
    (void)GetLogFilePath();
  }

  fs::path root_;
  testing::ScopedEnv env_;
};

TEST_F(PathsTest, MissingFoldersAreMadeWithMode0755WhateverTheUmask) {
  const fs::path program_data = root_ / "a" / "b";
  env_.Set("ProgramData", program_data.string());
  // Under this umask a plain mkdir would give 0700, so 0755 can come only from the explicit
  // permissions call after each creation. The old mask is restored before the checks.
  const mode_t old_umask = ::umask(077);
  LookUpEverything();
  ::umask(old_umask);

  EXPECT_EQ(GetDatabasePath(), (program_data / "Nimbora" / "NBStore.db").string());
  EXPECT_EQ(GetLogFilePath(), (program_data / "Nimbora" / "logs" / "agent.log").string());
  for (const fs::path& dir :
       {root_ / "a", program_data, program_data / "Nimbora", program_data / "Nimbora" / "logs"}) {
    SCOPED_TRACE(dir.string());
    ASSERT_TRUE(fs::is_directory(dir));
    EXPECT_EQ(Mode(dir), 0755u);
  }
}

TEST_F(PathsTest, ExistingFoldersKeepTheirModes) {
  env_.Set("ProgramData", root_.string());
  const fs::path data = root_ / "Nimbora";
  fs::create_directories(data / "logs");
  fs::permissions(root_, fs::perms(0711), fs::perm_options::replace);
  fs::permissions(data, fs::perms(0700), fs::perm_options::replace);
  fs::permissions(data / "logs", fs::perms(0750), fs::perm_options::replace);
  // The second pass meets folders that the first has already visited and must leave them alone
  // too.
  for (int pass = 0; pass < 2; ++pass) LookUpEverything();
  EXPECT_EQ(Mode(root_), 0711u);
  EXPECT_EQ(Mode(data), 0700u);
  EXPECT_EQ(Mode(data / "logs"), 0750u);
}

TEST_F(PathsTest, WithoutProgramDataTheMachinesDataFolderHoldsTheAgents) {
  env_.Set("ProgramData", "");
  EXPECT_EQ(GetProgramDataDir(), "/var/lib");
  ::unsetenv("ProgramData");
  EXPECT_EQ(GetProgramDataDir(), "/var/lib");
  env_.Set("ProgramData", root_.string());
  EXPECT_EQ(GetProgramDataDir(), root_.string());
}

}  // namespace
}  // namespace nimbora::shared
