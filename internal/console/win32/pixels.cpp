/*
 * Integer arithmetic for fitting, shrinking and blending images, with no call to Windows. A caller
 * takes a size from FitInside, passes it to ScaleDown and lays the result on a ground with
 * BlendOnto. Averaging before blending is sound because the colours are premultiplied by alpha.
 */
#include "internal/console/win32/pixels.h"

#include <algorithm>

namespace nimbora::console {

Size FitInside(Size image, Size area) {
  // An image without extent gives 0 by 0, which callers can test for; it also keeps the divisions
  // below from dividing by zero.
  if (image.width <= 0 || image.height <= 0) return {};
  // Compare the two ratios without rounding first: is the image wider than the area?
  const long long wide = static_cast<long long>(image.width) * area.height;
  const long long tall = static_cast<long long>(image.height) * area.width;
  // For 2292 by 688 in 200 by 100, 229200 >= 137600, so the width decides: (137600 + 1146) / 2292
  // gives a height of 60.
  if (wide >= tall) {
    const int height = static_cast<int>(
        (static_cast<long long>(image.height) * area.width + image.width / 2) / image.width);
    return {area.width, std::max(height, 1)};
  }
  const int width = static_cast<int>(
      (static_cast<long long>(image.width) * area.height + image.height / 2) / image.height);
  return {std::max(width, 1), area.height};
}

Pixels ScaleDown(const Pixels& image, Size size) {
  Pixels out{size, std::vector<std::uint8_t>(4u * size.width * size.height)};
  const int sw = image.size.width;
  const int sh = image.size.height;
  for (int y = 0; y < size.height; ++y) {
    // Neighbouring pixels share their bounds, so no source row is skipped: 5 columns reduced to 2
    // are split into 0-1 and 2-4. The max keeps each span at least one wide, so count is not zero.
    const int y0 = static_cast<int>(static_cast<long long>(y) * sh / size.height);
    const int y1 =
        std::max(y0 + 1, static_cast<int>(static_cast<long long>(y + 1) * sh / size.height));
    for (int x = 0; x < size.width; ++x) {
      const int x0 = static_cast<int>(static_cast<long long>(x) * sw / size.width);
      const int x1 =
          std::max(x0 + 1, static_cast<int>(static_cast<long long>(x + 1) * sw / size.width));
      unsigned long sum[4] = {};
      for (int sy = y0; sy < y1; ++sy) {
        const std::uint8_t* row = &image.bgra[4u * (static_cast<std::size_t>(sy) * sw)];
        for (int sx = x0; sx < x1; ++sx) {
          for (int c = 0; c < 4; ++c) sum[c] += row[4 * sx + c];
        }
      }
      const unsigned long count = static_cast<unsigned long>(y1 - y0) * (x1 - x0);
      std::uint8_t* dst = &out.bgra[4u * (static_cast<std::size_t>(y) * size.width + x)];
      // Half the count is added to round to nearest: four pixels of 255 among sixteen give (1020 +
      // 8) / 16 = 64.
      for (int c = 0; c < 4; ++c) dst[c] = static_cast<std::uint8_t>((sum[c] + count / 2) / count);
    }
  }
  return out;
}

void BlendOnto(Pixels& image, RGBA ground) {
  const std::uint8_t under[3] = {ground.b, ground.g, ground.r};
  for (std::size_t i = 0; i + 3 < image.bgra.size(); i += 4) {
    const unsigned alpha = image.bgra[i + 3];
    for (int c = 0; c < 3; ++c) {
      // A colour of 64 at alpha 128 over a ground of 55 gives 64 + (55 * 127 + 127) / 255 = 91.
      // With premultiplied input no colour exceeds its alpha, so the sum stays within a byte.
      image.bgra[i + c] =
          static_cast<std::uint8_t>(image.bgra[i + c] + (under[c] * (255 - alpha) + 127) / 255);
    }
    image.bgra[i + 3] = 255;
  }
}

}  // namespace nimbora::console
