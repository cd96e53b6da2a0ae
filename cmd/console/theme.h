#pragma once

#include <QColor>
#include <cstdint>
#include <string_view>

class QApplication;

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

QColor ToQColor(RGBA c);

enum class Variant { kLight, kDark };

// The console's dark scheme: six colour names of its own, everything else from the toolkit's
// default look. Names use the toolkit-neutral vocabulary ("background", "foreground", "button",
// "primary", ...), compared exactly.
class customTheme {
 public:
  QColor Color(std::string_view name, Variant variant) const;
};

// The toolkit's own colour for a name of the vocabulary; an invalid colour for a name it does
// not know. Qt 6.4 keeps one default palette whatever the desktop's light or dark choice, so
// the variant does not change the answer.
QColor DefaultColor(std::string_view name, Variant variant);

// Installs the scheme as the application's look: its style and palette, with dialogs on the
// overlay colour. Call before the first window is made.
void ApplyTheme(QApplication& app);

}  // namespace nimbora::console
