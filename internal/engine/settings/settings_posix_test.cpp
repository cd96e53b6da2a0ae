/*
 * Checks the environment list that SettingsForService builds, with a table of variable settings
 * and the exact entries expected for each, then one refused address. It uses POSIX paths and
 * unsetenv.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "internal/engine/settings/settings.h"
#include "internal/shared/testing/scoped_env_testing.h"

namespace nimbora::engine {
namespace {

namespace fs = std::filesystem;
using Environment = platform::ServiceEnvironment;

TEST(SettingsForService, HandsOnWhatThisProcessRunsWith) {
  // Relative paths are resolved against the current directory, so the expected values are built
  // from it and the test can run from any folder.
  const std::string cwd = fs::current_path().string();
  struct Case {
    const char* name;
    const char* program_data;  // nullptr: unset
    const char* url;
    const char* ca;
    Environment expected;
  };
  // Expected entries stand in the order SettingsForService adds them: data folder, address,
  // certificate file. Empty collector variables must leave no entry at all.
  const Case cases[] = {
      {"nothing set", nullptr, "", "", {{"ProgramData", "/var/lib"}}},
      {"empty ProgramData", "", "", "", {{"ProgramData", "/var/lib"}}},
      {"collector settings",
       "/srv/data",
       "HTTPS://collector.test:8443/",
       "/etc/nimbora/ca.pem",
       {{"ProgramData", "/srv/data"},
        {"NIMBORA_COLLECTOR_URL", "https://collector.test:8443"},
        {"NIMBORA_COLLECTOR_CA", "/etc/nimbora/ca.pem"}}},
      {"relative paths are made absolute",
       "data",
       "",
       "certs/ca.pem",
       {{"ProgramData", cwd + "/data"}, {"NIMBORA_COLLECTOR_CA", cwd + "/certs/ca.pem"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shared::testing::ScopedEnv env;
    env.Set("ProgramData", "");
    // The environment tells an unset variable from an empty one, so each has its own case; both
    // must give /var/lib.
    if (c.program_data == nullptr) {
      ::unsetenv("ProgramData");
    } else {
      env.Set("ProgramData", c.program_data);
    }
    env.Set("NIMBORA_COLLECTOR_URL", c.url);
    env.Set("NIMBORA_COLLECTOR_CA", c.ca);
    auto settings = SettingsForService();
    ASSERT_TRUE(settings) << settings.error().message();
    EXPECT_EQ(*settings, c.expected);
  }

  // A refused address is not handed on as if nothing had been given.
  shared::testing::ScopedEnv env;
  env.Set("NIMBORA_COLLECTOR_URL", "http://collector.test");
  auto refused = SettingsForService();
  ASSERT_FALSE(refused);
  // The text before the colon is added by SettingsForService and the rest comes from
  // NormalizeCollectorURL, so this also pins how the two are joined.
  EXPECT_EQ(refused.error().message(), "NIMBORA_COLLECTOR_URL refused: not an https address");
}

}  // namespace
}  // namespace nimbora::engine
