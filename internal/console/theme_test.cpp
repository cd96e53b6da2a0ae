/*
 * Pins down the colour parser and the scheme lookup with tables of accepted and refused texts. The
 * expected colours are written out again here, so a change to the scheme has to be made in both
 * places.
 */
#include "internal/console/theme.h"

#include <gtest/gtest.h>

#include <string>

namespace nimbora::console {
namespace {

TEST(HexToRGBATest, ParsesSixDigitsOrGivesOpaqueBlack) {
  constexpr RGBA kGround{44, 49, 55, 255};
  constexpr RGBA kBlack{0, 0, 0, 255};
  const struct {
    std::string_view text;
    RGBA want;
  } cases[] = {
      {"#2C3137", kGround},
      {"2c3137", kGround},
      {"#2C313780", kGround},  // an alpha written in the text has no effect
      {"#216b82", {33, 107, 130, 255}},
      {"#FFFFFF", {255, 255, 255, 255}},
      {"#FFF", kBlack},
      {"", kBlack},
      {"#", kBlack},
      {"#GG0000", kBlack},
      {"#2C31 7", kBlack},
      {"##2C3137", kBlack},  // only one "#" is dropped
      {"+12345", kBlack},
  };
  // The trace names the text of the failing row, since the comparison alone would show just the
  // colours.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(hexToRGBA(c.text), c.want);
  }
  // Ties the window's ground to the value that the scheme gives for "background".
  EXPECT_EQ(hexToRGBA(kBackgroundHex), kGround);
}

TEST(SchemeColorTest, SixNamesExactlyAndNothingElse) {
  const struct {
    std::string_view name;
    RGBA want;
  } overrides[] = {
      {"button", {33, 107, 130, 255}},
      {"foregroundOnError", {255, 255, 255, 255}},
      {"foregroundOnPrimary", {255, 255, 255, 255}},
      {"foreground", {240, 240, 240, 255}},
      {"background", {44, 49, 55, 255}},
      {"overlayBackground", {44, 49, 55, 255}},
  };
  for (const auto& c : overrides) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(SchemeColor(c.name), c.want);
  }
  // Near misses in case and trailing space, plus the empty name: the lookup neither folds nor
  // trims.
  for (const std::string_view name : {"Button", "primary", "", "BACKGROUND", "button "}) {
    SCOPED_TRACE(std::string(name));
    EXPECT_EQ(SchemeColor(name), std::nullopt);
  }
}

}  // namespace
}  // namespace nimbora::console
