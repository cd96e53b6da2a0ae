#include "internal/console/qt/theme.h"

#include <QApplication>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>
#include <initializer_list>
#include <memory>
#include <optional>
#include <utility>

namespace nimbora::console {
namespace {

struct NamedRoles {
  std::string_view name;
  std::initializer_list<QPalette::ColorRole> roles;  // the first one answers a lookup
  QPalette::ColorGroup group = QPalette::Active;
};

// Where the names of the vocabulary live in Qt's palette. Dialogs take "overlayBackground"
// through a palette of their own (see ApplyTheme); "foregroundOnError" has no place in Qt's
// palette, as nothing in Qt is drawn in an error colour.
const NamedRoles kRoles[] = {
    {"background", {QPalette::Window}},
    {"overlayBackground", {QPalette::Window}},
    {"foreground", {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}},
    {"button", {QPalette::Button}},
    {"primary", {QPalette::Highlight}},
    {"foregroundOnPrimary", {QPalette::HighlightedText}},
    {"inputBackground", {QPalette::Base}},
    {"placeholder", {QPalette::PlaceholderText}},
    {"hyperlink", {QPalette::Link}},
    {"separator", {QPalette::Mid}},
    {"shadow", {QPalette::Shadow}},
    {"disabled", {QPalette::WindowText}, QPalette::Disabled},
};

const NamedRoles* FindRoles(std::string_view name) {
  for (const auto& entry : kRoles) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

// Fusion draws with the palette on every platform; the native Windows style would paint its
// buttons in its own colours.
constexpr const char* kStyle = "Fusion";

const QPalette& DefaultPalette() {
  static const QPalette palette = [] {
    const std::unique_ptr<QStyle> style(QStyleFactory::create(kStyle));
    return style->standardPalette();
  }();
  return palette;
}

// The desktop's choice, as the platform's palette shows it: light text on a dark ground.
Variant PlatformVariant() {
  const QPalette palette = QGuiApplication::palette();
  return palette.color(QPalette::Window).lightness() <
                 palette.color(QPalette::WindowText).lightness()
             ? Variant::kDark
             : Variant::kLight;
}

void SetEverywhere(QPalette& palette, QPalette::ColorRole role, const QColor& color) {
  for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    palette.setColor(group, role, color);
  }
}

}  // namespace

QColor ToQColor(RGBA c) { return QColor(c.r, c.g, c.b, c.a); }

QColor DefaultColor(std::string_view name, Variant /*variant*/) {
  const NamedRoles* entry = FindRoles(name);
  if (entry == nullptr) return {};
  return DefaultPalette().color(entry->group, *entry->roles.begin());
}

QColor customTheme::Color(std::string_view name, Variant variant) const {
  if (const auto own = SchemeColor(name)) return ToQColor(*own);
  return DefaultColor(name, variant);
}

void ApplyTheme(QApplication& app) {
  const Variant variant = PlatformVariant();
  app.setStyle(QStyleFactory::create(kStyle));
  const customTheme theme;
  QPalette palette = DefaultPalette();
  for (const auto& [name, color] : kScheme) {
    const NamedRoles* entry = FindRoles(name);
    if (entry == nullptr || name == "overlayBackground") continue;
    for (const auto role : entry->roles) SetEverywhere(palette, role, theme.Color(name, variant));
  }
  app.setPalette(palette);
  QPalette overlay = palette;
  SetEverywhere(overlay, QPalette::Window, theme.Color("overlayBackground", variant));
  app.setPalette(overlay, "QDialog");
}

}  // namespace nimbora::console
