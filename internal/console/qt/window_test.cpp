/*
 * Drives the Qt console end to end on an in-memory platform, with a scripted agent in place of the
 * real one. Each test builds a QtConsole, whose constructor already makes the first request and
 * fills the window, so labels can be read before any event loop runs. Tests that need the loop go
 * through RunWith, which starts their steps inside Run() and bounds how long it may go on. Dialogs
 * are found among the application's top-level widgets by title and answered by clicking their
 * buttons.
 */
#include "internal/console/qt/window.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <vector>

#include "internal/console/testing/console_testing.h"
#include "internal/shared/testing/regex_testing.h"

namespace nimbora::console {
namespace {

using namespace nimbora::console::testing;

using shared::testing::FullyMatches;
using ::testing::IsSupersetOf;

// Short enough for several refreshes within a test. Tests that must see just the first answer pass
// an hour instead.
constexpr std::chrono::milliseconds kShortPeriod{20};
constexpr int kPatienceMs = 5000;

// Hidden boxes are skipped, so a dialog that was answered earlier is not mistaken for a new one
// with the same title.
QMessageBox* FindDialog(const QString& title) {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    auto* box = qobject_cast<QMessageBox*>(widget);
    if (box != nullptr && box->isVisible() && box->windowTitle() == title) return box;
  }
  return nullptr;
}

// Waiting processes events, which lets a dialog that is still to be opened appear. The wait's own
// result is dropped because a null box already tells of the timeout.
QMessageBox* AwaitDialog(const QString& title) {
  QMessageBox* box = nullptr;
  (void)QTest::qWaitFor([&] { return (box = FindDialog(title)) != nullptr; }, kPatienceMs);
  return box;
}

// Compares the whole caption, for dialogs whose buttons are told apart by their words. Null when
// no button has it.
QPushButton* ButtonCaptioned(QMessageBox& box, const QString& caption) {
  for (QAbstractButton* button : box.buttons()) {
    if (button->text() == caption) return qobject_cast<QPushButton*>(button);
  }
  return nullptr;
}

// The search goes through nested children and takes in the fixed labels too, which is why callers
// compare with IsSupersetOf. The serial number is a button and is not among these texts.
std::vector<QString> ShownTexts(QWidget& window) {
  std::vector<QString> texts;
  for (QLabel* label : window.findChildren<QLabel*>()) texts.push_back(label->text());
  return texts;
}

std::vector<QString> AsList(const LabelTexts& t) {
  return {ToQString(t.registration), ToQString(t.operational), ToQString(t.cloud)};
}

// Runs the console's event loop with `steps` started in it; the loop is ended with 99 if the
// steps leave it running.
int RunWith(QtConsole& console, const std::function<void()>& steps) {
  // A zero timer fires once Run() is processing events, so the steps run inside the loop and may
  // wait in it. An ASSERT that fails in the steps just leaves their lambda; the second timer,
  // armed after they return, then ends the loop. Both timers belong to the window and are dropped
  // with it, so a late one cannot end another test's loop.
  QTimer::singleShot(0, &console.window(), [&] {
    steps();
    QTimer::singleShot(kPatienceMs, &console.window(), [] { QApplication::exit(99); });
  });
  return console.Run();
}

// The window shows the labels of the first request, before any refresh, marks included.
TEST(QtConsoleTest, LabelsOfTheFirstStatus) {
  const struct {
    bool registered;
    bool connected;
    std::vector<QString> want;
  } cases[] = {
      {true,
       false,
       {"\u2705 Probe is registered", "\u2705 Probe is operational",
        "\u274C Probe is not cloud connected"}},
      {false,
       true,
       {"\u274C Probe is not registered", "\u274C Probe is not operational",
        "\u2705 Probe is cloud connected"}},
  };
  // The two cases set the flags opposite ways, which shows that the operational line follows
  // registration and not the cloud connection.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.registered << c.connected);
    ScriptedAgent agent({client::Status{c.registered, c.connected, "SERIAL", "1", ""}});
    QtConsole console(*qApp, {agent.Fetch(), std::chrono::hours(1)});
    EXPECT_THAT(ShownTexts(console.window()), IsSupersetOf(c.want));
  }
}

TEST(QtConsoleTest, FixedSizeWindowWithTheFirstStatus) {
  ScriptedAgent agent({kUp});
  QtConsole console(*qApp, {agent.Fetch(), std::chrono::hours(1)});
  QWidget& window = console.window();
  window.show();
  EXPECT_EQ(window.windowTitle(), QStringLiteral("Nimbora Console"));
  EXPECT_EQ(window.size(), QSize(550, 420));
  EXPECT_EQ(window.minimumSize(), QSize(550, 420));
  EXPECT_EQ(window.maximumSize(), QSize(550, 420));
  // With equal minimum and maximum sizes Qt clamps the request, so 800 by 600 leaves the window at
  // 550 by 420.
  window.resize(800, 600);
  EXPECT_EQ(window.size(), QSize(550, 420));
  EXPECT_THAT(ShownTexts(window), IsSupersetOf(std::vector<QString>{"v26.0725", "\u2022"}));
  auto* serial = window.findChild<QPushButton*>("serialNumber");
  ASSERT_NE(serial, nullptr);
  EXPECT_EQ(serial->text(), QStringLiteral("3VGS66T87H"));
  EXPECT_TRUE(serial->isFlat());
  window.hide();
}

TEST(QtConsoleTest, StartFailureShowsTheWindowThenTheDialogAndQuits) {
  // The second answer would be given to a refresh. With a 20 ms period one would soon come, so a
  // count of one at the end shows that none was started.
  ScriptedAgent agent({Unreachable(), kUp});
  QtConsole console(*qApp, {agent.Fetch(), kShortPeriod});
  QWidget& window = console.window();
  // After a failed request the window shows the texts of a default Status: a bare "v" with no
  // version behind it and an empty serial number.
  EXPECT_THAT(ShownTexts(window), IsSupersetOf(AsList(LabelTextsFor({}))));
  EXPECT_THAT(ShownTexts(window), IsSupersetOf(std::vector<QString>{"v"}));
  EXPECT_EQ(window.findChild<QPushButton*>("serialNumber")->text(), QString());

  const int status = RunWith(console, [&] {
    EXPECT_TRUE(window.isVisible());
    QMessageBox* box = AwaitDialog("Agent Unavailable");
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), QStringLiteral("The console could not reach the Nimbora agent.\n\n"
                                          "Please make sure it is running and try again."));
    box->button(QMessageBox::Ok)->click();
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(agent.calls(), 1);  // no refresh after a failed start
}

TEST(QtConsoleTest, CloseAsksCancelKeepsRefreshingCloseQuits) {
  // Down first and up from then on: the labels of kUp can appear only if a refresh has redrawn
  // them.
  ScriptedAgent agent({kDown, kUp});
  QtConsole console(*qApp, {agent.Fetch(), kShortPeriod});
  CapturedErrors errors;
  const int status = RunWith(console, [&] {
    QWidget& window = console.window();
    window.close();
    QMessageBox* ask = AwaitDialog("Close Console");
    ASSERT_NE(ask, nullptr);
    EXPECT_EQ(ask->text(), QStringLiteral("Do you want to close the Nimbora console."));
    ButtonCaptioned(*ask, "Cancel")->click();
    // Counted after Cancel, so the three further requests belong to a refresh that outlived the
    // question.
    const int calls = agent.calls();
    EXPECT_TRUE(QTest::qWaitFor([&] { return agent.calls() >= calls + 3; }, kPatienceMs));
    EXPECT_TRUE(window.isVisible());
    EXPECT_THAT(ShownTexts(window), IsSupersetOf(AsList(LabelTextsFor(kUp))));
    EXPECT_EQ(errors.text(), "");

    window.close();
    ask = AwaitDialog("Close Console");
    ASSERT_NE(ask, nullptr);
    ButtonCaptioned(*ask, "Close")->click();
  });
  EXPECT_EQ(status, 0);
  // The whole captured text must match, so the two lines have to come in this order with nothing
  // logged before, between or after them.
  EXPECT_THAT(errors.text(),
              FullyMatches(std::string(kStamp) + "Window closed, shutting down console\n" + kStamp +
                           "App stopping, cancelling background context\n"));
}

TEST(QtConsoleTest, SerialNumberButtonCopiesItsCaption) {
  ScriptedAgent agent({kUp});
  QtConsole console(*qApp, {agent.Fetch(), std::chrono::hours(1)});
  console.window().show();
  // Other text goes in first, so that finding the serial number afterwards proves the click wrote
  // it.
  QGuiApplication::clipboard()->setText("something else");
  auto* serial = console.window().findChild<QPushButton*>("serialNumber");
  // click() runs its handlers before it returns, and the dialog is answered further down. Opening
  // the dialog must therefore not block, or this line would not return.
  serial->click();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), serial->text());
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("3VGS66T87H"));
  QMessageBox* box = AwaitDialog("Copied");
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->text(), QStringLiteral("Serial number copied to clipboard."));
  box->button(QMessageBox::Ok)->click();
  EXPECT_TRUE(console.window().isVisible());
  console.window().hide();
}

}  // namespace
}  // namespace nimbora::console

int main(int argc, char** argv) {
  // No desktop is needed: Qt draws into memory unless a display is chosen explicitly.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // The platform is read while the application object is built, so the variable has to be set
  // before this line. The object must also outlive the tests, which use it through qApp.
  QApplication app(argc, argv);
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
