#pragma once

#include <QColor>
#include <string_view>

#include "internal/console/theme.h"

class QApplication;

namespace nimbora::console {

QColor ToQColor(RGBA c);

enum class Variant { kLight, kDark };

// The console's dark scheme in Qt: the six colour names of its own, everything else from the
// toolkit's default look. Names use the toolkit-neutral vocabulary ("background", "foreground",
// "button", "primary", ...), compared exactly.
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
