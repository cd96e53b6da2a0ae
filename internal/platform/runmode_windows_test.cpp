#include "internal/platform/windows/runmode.h"

#include <gtest/gtest.h>

#include <string>

namespace nimbora::platform {
namespace {

// The shapes that misled the token's SERVICE group, and the one that is a service.
TEST(StartedAsServiceTest, OnlyAChildOfTheServiceManager) {
  struct Case {
    std::wstring parent;
    bool service;
  };
  const Case cases[] = {
      {L"services.exe", true},
      {L"SERVICES.EXE", true},
      // Shells and runners started by a service: their tokens hold the SERVICE group.
      {L"cmd.exe", false},
      {L"powershell.exe", false},
      {L"svchost.exe", false},
      {L"services.exe.exe", false},
      {L"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(windows::StartedAsService(c.parent), c.service)
        << std::string(c.parent.begin(), c.parent.end());
  }
}

}  // namespace
}  // namespace nimbora::platform
