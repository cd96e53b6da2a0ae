/*
 * Checks the theme in two steps: the colour lookup by name, then the look that real widgets get
 * from it. The first test compares Color with fixed values and with DefaultColor and leaves the
 * application as it was. The second installs the scheme on the global QApplication, which must
 * already exist, and reads the palettes of widgets made afterwards.
 */
#include "internal/console/qt/theme.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QStyle>

namespace nimbora::console {
namespace {

TEST(CustomThemeTest, SixNamesOfItsOwnAndTheDefaultForTheRest) {
  const customTheme theme;
  const struct {
    std::string_view name;
    QColor want;
  } overrides[] = {
      {"button", QColor(33, 107, 130, 255)},
      {"foregroundOnError", QColor(255, 255, 255, 255)},
      {"foregroundOnPrimary", QColor(255, 255, 255, 255)},
      {"foreground", QColor(240, 240, 240, 255)},
      {"background", QColor(44, 49, 55, 255)},
      {"overlayBackground", QColor(44, 49, 55, 255)},
  };
  for (const auto variant : {Variant::kLight, Variant::kDark}) {
    for (const auto& c : overrides) {
      SCOPED_TRACE(std::string(c.name));
      EXPECT_EQ(theme.Color(c.name, variant), c.want);
    }
    // These names are not the scheme's own, so both sides must agree. "Button" and "BACKGROUND"
    // differ from known names only in case and the empty name matches nothing, which gives an
    // invalid colour on both sides, while "primary" and "separator" reach real palette roles.
    for (const std::string_view name : {"Button", "primary", "", "BACKGROUND", "separator"}) {
      SCOPED_TRACE(std::string(name));
      EXPECT_EQ(theme.Color(name, variant), DefaultColor(name, variant));
    }
  }
  // The default answers from the toolkit's palette, which differs from the dark scheme.
  EXPECT_TRUE(DefaultColor("primary", Variant::kLight).isValid());
  EXPECT_NE(DefaultColor("background", Variant::kLight), QColor(44, 49, 55));
  EXPECT_FALSE(DefaultColor("Button", Variant::kLight).isValid());
}

TEST(CustomThemeTest, WindowsDialogsAndButtonsShowTheScheme) {
  ApplyTheme(*qApp);
  QWidget window;
  QPushButton button(QStringLiteral("Close"), &window);
  QMessageBox dialog(QMessageBox::Information, QStringLiteral("Copied"), QStringLiteral("x"),
                     QMessageBox::Ok, &window);

  EXPECT_EQ(window.palette().color(QPalette::Window), QColor(44, 49, 55));
  EXPECT_EQ(window.palette().color(QPalette::WindowText), QColor(240, 240, 240));
  EXPECT_EQ(button.palette().color(QPalette::Button), QColor(33, 107, 130));
  // "foreground" covers WindowText, Text and ButtonText, so a button's caption takes 240, 240, 240
  // too.
  EXPECT_EQ(button.palette().color(QPalette::ButtonText), QColor(240, 240, 240));
  EXPECT_EQ(button.palette().color(QPalette::HighlightedText), QColor(255, 255, 255));
  // QMessageBox derives from QDialog and so takes the palette set for that class.
  EXPECT_EQ(dialog.palette().color(QPalette::Window), QColor(44, 49, 55));
  EXPECT_EQ(dialog.palette().color(QPalette::WindowText), QColor(240, 240, 240));
  EXPECT_EQ(QApplication::style()->name().toLower(), QStringLiteral("fusion"));
}

}  // namespace
}  // namespace nimbora::console
