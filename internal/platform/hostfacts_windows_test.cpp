/*
 * Checks that processor codes and levels map to the expected architecture names, and that one
 * GatherHostFacts call on the test machine returns a full set, compared with the system's own
 * answer where a fixed value cannot be known.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include "internal/platform/hostfacts.h"
#include "internal/platform/windows/architecture.h"

namespace nimbora::platform {
namespace {

TEST(WindowsHostFacts, ArchitectureNames) {
  const struct {
    unsigned code;
    // Tells the Intel rows apart: 2 and 3 both give i386, while 6 and 15 both give i686.
    unsigned level;
    const char* name;
  } cases[] = {
      {PROCESSOR_ARCHITECTURE_AMD64, 6, "x86_64"}, {PROCESSOR_ARCHITECTURE_ARM64, 8, "aarch64"},
      {PROCESSOR_ARCHITECTURE_ARM, 7, "arm"},      {PROCESSOR_ARCHITECTURE_IA64, 1, "ia64"},
      {PROCESSOR_ARCHITECTURE_INTEL, 2, "i386"},   {PROCESSOR_ARCHITECTURE_INTEL, 3, "i386"},
      {PROCESSOR_ARCHITECTURE_INTEL, 4, "i486"},   {PROCESSOR_ARCHITECTURE_INTEL, 5, "i586"},
      {PROCESSOR_ARCHITECTURE_INTEL, 6, "i686"},   {PROCESSOR_ARCHITECTURE_INTEL, 15, "i686"},
      {PROCESSOR_ARCHITECTURE_UNKNOWN, 6, ""},     {PROCESSOR_ARCHITECTURE_MIPS, 4, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ArchitectureName(c.code, c.level), c.name) << c.code << " level " << c.level;
  }
}

TEST(WindowsHostFacts, GatheredInOneStep) {
  auto facts = GatherHostFacts();
  ASSERT_TRUE(facts) << facts.error().message();
  EXPECT_EQ(facts->os, "windows");
  // These tests are built for 64-bit x86 only.
  EXPECT_EQ(facts->architecture, "x86_64");
  wchar_t name[256];
  DWORD size = 256;
  ASSERT_TRUE(GetComputerNameExW(ComputerNamePhysicalDnsHostname, name, &size));
  // On success size holds the length without the closing null, in UTF-16 units, while hostname
  // counts bytes; the two agree for an ASCII name.
  EXPECT_EQ(facts->hostname.size(), size);
  EXPECT_FALSE(facts->host_id.empty());
  EXPECT_GT(facts->processes, 0u);
  EXPECT_GT(facts->boot_time, 0u);
}

}  // namespace
}  // namespace nimbora::platform
