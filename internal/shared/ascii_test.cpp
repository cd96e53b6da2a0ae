#include "internal/shared/ascii.h"

#include <gtest/gtest.h>

namespace nimbora::shared {
namespace {

// Bytes of UTF-8 text stay as they are, whatever the locale would make of them.
TEST(Ascii, ChangesOnlyAsciiLetters) {
  EXPECT_EQ(AsciiLower("Content-TYPE: \xC3\x89t\xC3\xA9 09_Z"), "content-type: \xC3\x89t\xC3\xA9 09_z");
  EXPECT_EQ(AsciiUpper("x-probe-id \xC3\xA9"), "X-PROBE-ID \xC3\xA9");
  EXPECT_TRUE(EqualIgnoringAsciiCase("SerialNo", "serialno"));
  EXPECT_FALSE(EqualIgnoringAsciiCase("SerialNo", "serialn"));
  EXPECT_FALSE(EqualIgnoringAsciiCase("\xC3\x89", "\xC3\xA9"));
}

}  // namespace
}  // namespace nimbora::shared
