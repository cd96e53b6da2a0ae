/*
 * Checks which addresses NormalizeCollectorURL accepts and the exact text it gives back.
 */
#include "internal/engine/settings/settings.h"

#include <gtest/gtest.h>

namespace nimbora::engine {
namespace {

TEST(NormalizeCollectorURL, AcceptsHttpsOriginsOnly) {
  EXPECT_EQ(NormalizeCollectorURL("https://127.0.0.1:8443").value(), "https://127.0.0.1:8443");
  EXPECT_EQ(NormalizeCollectorURL("HTTPS://collector.test/").value(), "https://collector.test");
  for (const char* bad :
       {"http://127.0.0.1:8443", "https://", "https:///", "127.0.0.1:8443", "https://host/path",
        "https://user:pw@host", "https://host?x=1", "https://host#f", ""}) {
    EXPECT_FALSE(NormalizeCollectorURL(bad)) << bad;
  }
}

}  // namespace
}  // namespace nimbora::engine
