#include "internal/console/win32/pixels.h"

#include <gtest/gtest.h>

namespace nimbora::console {
namespace {

TEST(FitInsideTest, KeepsTheProportionsInsideTheArea) {
  const struct {
    Size image;
    Size area;
    Size want;
  } cases[] = {
      {{2292, 688}, {200, 100}, {200, 60}},  // the logo: its width decides
      {{2292, 688}, {400, 200}, {400, 120}},
      {{100, 400}, {200, 100}, {25, 100}},   // tall: the height decides
      {{300, 150}, {200, 100}, {200, 100}},  // the area's own proportions
      {{50, 20}, {200, 100}, {200, 80}},     // a small image grows
      {{0, 10}, {200, 100}, {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.image.width << "x" << c.image.height);
    EXPECT_EQ(FitInside(c.image, c.area), c.want);
  }
}

Pixels Gray(Size size, std::uint8_t value, std::uint8_t alpha) {
  Pixels p{size, {}};
  for (int i = 0; i < size.width * size.height; ++i)
    p.bgra.insert(p.bgra.end(), {value, value, value, alpha});
  return p;
}

// Each pixel of the reduction is the mean of what it covers: a one-pixel line of a large image
// still shows, weaker, instead of vanishing between the pixels kept.
TEST(ScaleDownTest, AveragesWhatEachPixelCovers) {
  Pixels image = Gray({8, 8}, 0, 0);
  for (int y = 0; y < 8; ++y) {
    std::uint8_t* px = &image.bgra[4 * (y * 8 + 5)];
    px[0] = px[1] = px[2] = px[3] = 255;  // a vertical white line in column 5
  }
  const Pixels small = ScaleDown(image, {2, 2});
  ASSERT_EQ(small.size, (Size{2, 2}));
  for (int y = 0; y < 2; ++y) {
    EXPECT_EQ(small.bgra[4 * (y * 2 + 0) + 3], 0);
    // One column of four is covered: a quarter of full strength.
    EXPECT_EQ(small.bgra[4 * (y * 2 + 1) + 3], 64);
    EXPECT_EQ(small.bgra[4 * (y * 2 + 1) + 0], 64);
  }
  EXPECT_EQ(ScaleDown(Gray({5, 3}, 90, 200), {2, 1}).bgra,
            (std::vector<std::uint8_t>{90, 90, 90, 200, 90, 90, 90, 200}));
}

TEST(BlendOntoTest, TransparentShowsTheGroundOpaqueKeepsTheImage) {
  Pixels image{{3, 1}, {0, 0, 0, 0, /**/ 255, 255, 255, 255, /**/ 64, 64, 64, 128}};
  BlendOnto(image, {44, 49, 55, 255});
  EXPECT_EQ(image.bgra, (std::vector<std::uint8_t>{55, 49, 44, 255, 255, 255, 255, 255, 64 + 27,
                                                   64 + 24, 64 + 22, 255}));
}

}  // namespace
}  // namespace nimbora::console
