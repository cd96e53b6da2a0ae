#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace nimbora::console {

// Non-premultiplied 8-bit channels.
struct RGBA {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  std::uint8_t a = 255;
  friend bool operator==(const RGBA&, const RGBA&) = default;
};

// "#RRGGBB" (the "#" optional, digits of either case) as an opaque colour; anything after the
// sixth digit is ignored, and any text that is not such a colour gives opaque black.
RGBA hexToRGBA(std::string_view text);

// The six colour names the console's dark scheme answers itself, compared exactly; every other
// name is left to the toolkit's default look (empty).
std::optional<RGBA> SchemeColor(std::string_view name);

// Each entry of the scheme, for views that hand the whole table to their toolkit.
struct SchemeEntry {
  std::string_view name;
  RGBA color;
};
extern const SchemeEntry kScheme[6];

// The window's own colours beside the scheme.
inline constexpr std::string_view kBackgroundHex = "#2C3137";
inline constexpr RGBA kRuleColour{70, 75, 80, 255};
// The footer's small print: quieter than the status lines, still legible on the dark ground.
inline constexpr RGBA kSmallPrintColour{160, 165, 170, 255};
inline constexpr int kSmallPrintPixels = 11;

}  // namespace nimbora::console
