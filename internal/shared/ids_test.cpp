#include "internal/shared/ids.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>

#include "internal/shared/testing/regex_testing.h"

namespace nimbora::shared {
namespace {

using testing::FullyMatches;

TEST(GetUUID, IsLowerCaseVersion4WithRfcVariantAndNeverRepeats) {
  const std::regex pattern("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    const std::string id = GetUUID();
    ASSERT_TRUE(std::regex_match(id, pattern)) << id;
    ASSERT_TRUE(seen.insert(id).second) << "repeated " << id;
  }
}

TEST(GetCode, DrawsOnlyFromTheAlphabet) {
  EXPECT_EQ(GetCode(0), "");
  const std::string code = GetCode(10);
  ASSERT_EQ(code.size(), 10u);
  EXPECT_THAT(code, FullyMatches("[A-HJ-NP-Y2-9]{10}"));
  for (char c : code) EXPECT_NE(kCodeAlphabet.find(c), std::string_view::npos) << c;
}

// Every position of the alphabet is reachable and drawn about equally often, so a letter is rare
// and the digit 9 (two positions) is drawn two thirds as often as the digits 2 to 8 (three).
TEST(GetCode, PicksEveryPositionUniformly) {
  std::map<char, int> counts;
  constexpr int kDraws = 46 * 2000;
  for (int i = 0; i < kDraws / 1000; ++i) {
    for (char c : GetCode(1000)) ++counts[c];
  }
  ASSERT_EQ(counts.size(), 23u + 8u);  // 23 letters, digits 2 to 9
  const double per_position = kDraws / 46.0;
  for (const auto& [c, n] : counts) {
    const int positions = (c >= 'A' && c <= 'Z') ? 1 : (c == '9' ? 2 : 3);
    EXPECT_NEAR(n, per_position * positions, per_position * positions * 0.15) << c;
  }
}

}  // namespace
}  // namespace nimbora::shared
