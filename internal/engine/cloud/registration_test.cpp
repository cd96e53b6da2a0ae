#include "internal/engine/cloud/registration.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace nimbora::engine {
namespace {

TEST(Registration, FlagsAreIndependent) {
  setProbeIsRegistered(true);
  setProbeIsConnected(false);
  EXPECT_TRUE(probeIsRegistered());
  EXPECT_FALSE(probeIsConnected());
  setProbeIsRegistered(false);
  setProbeIsConnected(true);
  EXPECT_FALSE(probeIsRegistered());
  EXPECT_TRUE(probeIsConnected());
  setProbeIsConnected(false);
}

// Readers racing a writer must only ever see one whole text or the other, never a mix or a torn
// copy. Long texts make a torn copy likely if the lock were missing.
TEST(Registration, SerialNumberReadsAreWhole) {
  const std::string a(4096, 'A');
  const std::string b(4096, 'B');
  setProbeSerialNo(a);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const std::string seen = probeSerialNo();
        if (seen != a && seen != b) bad.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < 20000; ++i) setProbeSerialNo(i % 2 ? a : b);
  stop.store(true);
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  setProbeSerialNo("");
  EXPECT_EQ(probeSerialNo(), "");
}

}  // namespace
}  // namespace nimbora::engine
