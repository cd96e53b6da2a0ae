#pragma once

#include <cstdint>
#include <vector>

#include "internal/console/theme.h"

namespace nimbora::console {

struct Size {
  int width = 0;
  int height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

// An image as 32-bit pixels, rows top down, each pixel blue, green, red and alpha bytes with the
// colours premultiplied by alpha: what Windows' imaging hands out and its DIBs take in.
struct Pixels {
  Size size;
  std::vector<std::uint8_t> bgra;  // 4 bytes a pixel
};

// The largest size of the image's proportions that fits inside the area.
Size FitInside(Size image, Size area);

// The image at a smaller size, each pixel the mean of the pixels it covers, so that thin lines
// of a large picture survive the reduction.
Pixels ScaleDown(const Pixels& image, Size size);

// Lays the image on an opaque ground of the given colour.
void BlendOnto(Pixels& image, RGBA ground);

}  // namespace nimbora::console
