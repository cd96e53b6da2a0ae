/*
 * Drives the real console window on Qt's event loop with a scripted agent in place of the real
 * one. Each test builds a Console around a fetch function and either inspects its widgets directly
 * or hands its steps to RunWith, which runs them inside the loop and returns the exit code.
 * Dialogs are found among the application's top-level widgets and answered by clicking their
 * buttons. The request counter is shared with the refresh thread, so the agent must be declared
 * before the console and outlive it.
 */
#include "cmd/console/console.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <sstream>
#include <vector>

namespace nimbora::console {
namespace {

using ::testing::ContainsRegex;
using ::testing::IsSupersetOf;

// The short period makes several refreshes fit into a test.
constexpr std::chrono::milliseconds kShortPeriod{20};
// The upper limit for waits on a condition; they end as soon as it holds.
constexpr int kPatienceMs = 5000;

const client::Status kUp{true, true, "3VGS66T87H", "26.0725", "0d 0h 1m"};
// Differs from kUp only in the two flags, so a change between them shows up in the status labels
// alone.
const client::Status kDown{false, false, "3VGS66T87H", "26.0725", "0d 0h 1m"};

// An agent that answers from a script, one entry per request, the last one for good.
class ScriptedAgent {
 public:
  // The script needs at least one entry, since the last index is computed as size minus one.
  explicit ScriptedAgent(std::vector<Result<client::Status>> script) : script_(std::move(script)) {}

  // The function keeps a pointer to this agent, so the agent must live until the console has
  // joined its thread.
  StatusFetch Fetch() {
    return [this](const runtime::Context&) {
      // Atomic because the first call comes from the constructor on the test's thread and later
      // ones from the refresh thread. With two entries, call 0 gets the first, and calls 1 and 7
      // both get the second.
      const int call = calls_++;
      return script_[std::min<std::size_t>(call, script_.size() - 1)];
    };
  }
  int calls() const { return calls_.load(); }

 private:
  const std::vector<Result<client::Status>> script_;
  std::atomic<int> calls_{0};
};

Result<client::Status> Unreachable() { return Fail("contact local agent: connection refused"); }

QMessageBox* FindDialog(const QString& title) {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    auto* box = qobject_cast<QMessageBox*>(widget);
    // Hidden boxes are skipped, because a dismissed one can linger until its deferred deletion.
    if (box != nullptr && box->isVisible() && box->windowTitle() == title) return box;
  }
  return nullptr;
}

int CountDialogs(const QString& title) {
  int n = 0;
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    auto* box = qobject_cast<QMessageBox*>(widget);
    if (box != nullptr && box->isVisible() && box->windowTitle() == title) ++n;
  }
  return n;
}

// Waiting this way keeps processing events, so a queued dialog can open meanwhile. The result is
// null when time runs out, which callers assert on.
QMessageBox* AwaitDialog(const QString& title) {
  QMessageBox* box = nullptr;
  (void)QTest::qWaitFor([&] { return (box = FindDialog(title)) != nullptr; }, kPatienceMs);
  return box;
}

QPushButton* ButtonCaptioned(QMessageBox& box, const QString& caption) {
  for (QAbstractButton* button : box.buttons()) {
    if (button->text() == caption) return qobject_cast<QPushButton*>(button);
  }
  return nullptr;
}

// The search goes through all descendants, so footer texts are included. That is why the tests ask
// for a superset rather than an exact list.
std::vector<QString> ShownTexts(QWidget& window) {
  std::vector<QString> texts;
  for (QLabel* label : window.findChildren<QLabel*>()) texts.push_back(label->text());
  return texts;
}

std::vector<QString> AsList(const LabelTexts& t) {
  return {t.registration, t.operational, t.cloud};
}

// Runs the console's event loop with `steps` started in it; the loop is ended with 99 if the
// steps leave it running.
int RunWith(Console& console, const std::function<void()>& steps) {
  // The steps run inside the loop that Run starts. A failed ASSERT leaves only the steps, so the
  // timer set after them ends a loop that would otherwise go on; 99 cannot be mistaken for the
  // normal 0.
  QTimer::singleShot(0, &console.window(), [&] {
    steps();
    QTimer::singleShot(kPatienceMs, &console.window(), [] { QApplication::exit(99); });
  });
  return console.Run();
}

// Collects what the console writes to standard error.
class CapturedErrors {
 public:
  // The text stream is declared before the saved pointer and so exists when its buffer is swapped
  // in.
  CapturedErrors() : saved_(std::cerr.rdbuf(text_.rdbuf())) {}
  // Puts the old buffer back before the stream that owns the temporary one is destroyed.
  ~CapturedErrors() { std::cerr.rdbuf(saved_); }
  std::string text() const { return text_.str(); }

 private:
  std::ostringstream text_;
  std::streambuf* saved_;
};

TEST(LabelTextsTest, OperationalFollowsRegistration) {
  // The table holds all four combinations of the two flags. In each row the operational text goes
  // with the registered flag, whatever the connection says.
  const struct {
    bool registered;
    bool connected;
    LabelTexts want;
  } cases[] = {
      {true,
       true,
       {"\u2705 Probe is registered", "\u2705 Probe is operational",
        "\u2705 Probe is cloud connected"}},
      {true,
       false,
       {"\u2705 Probe is registered", "\u2705 Probe is operational",
        "\u274C Probe is not cloud connected"}},
      {false,
       true,
       {"\u274C Probe is not registered", "\u274C Probe is not operational",
        "\u2705 Probe is cloud connected"}},
      {false,
       false,
       {"\u274C Probe is not registered", "\u274C Probe is not operational",
        "\u274C Probe is not cloud connected"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.registered << c.connected);
    EXPECT_EQ(LabelTextsFor({c.registered, c.connected, "", "", ""}), c.want);
    // The window shows them from the first request on, before any refresh.
    ScriptedAgent agent({client::Status{c.registered, c.connected, "SERIAL", "1", ""}});
    // No event loop runs here, so no refresh thread starts and the texts can only come from the
    // constructor's request.
    Console console(*qApp, {agent.Fetch(), std::chrono::hours(1)});
    EXPECT_THAT(ShownTexts(console.window()), IsSupersetOf(AsList(c.want)));
  }
}

TEST(ConsoleTest, FixedSizeWindowWithTheFirstStatus) {
  ScriptedAgent agent({kUp});
  Console console(*qApp, {agent.Fetch(), std::chrono::hours(1)});
  QWidget& window = console.window();
  window.show();
  EXPECT_EQ(window.windowTitle(), QStringLiteral("Nimbora Console"));
  EXPECT_EQ(window.size(), QSize(550, 420));
  EXPECT_EQ(window.minimumSize(), QSize(550, 420));
  EXPECT_EQ(window.maximumSize(), QSize(550, 420));
  // Minimum and maximum are equal, so a resize request has no effect.
  window.resize(800, 600);
  EXPECT_EQ(window.size(), QSize(550, 420));
  EXPECT_THAT(ShownTexts(window), IsSupersetOf(std::vector<QString>{"v26.0725", "\u2022"}));
  auto* serial = window.findChild<QPushButton*>("serialNumber");
  ASSERT_NE(serial, nullptr);
  EXPECT_EQ(serial->text(), QStringLiteral("3VGS66T87H"));
  EXPECT_TRUE(serial->isFlat());
  // Hidden rather than closed, since a close would open the question dialog.
  window.hide();
}

TEST(ConsoleTest, StartFailureShowsTheWindowThenTheDialogAndQuits) {
  // The second entry would turn the labels positive if a refresh were made after the failed start.
  ScriptedAgent agent({Unreachable(), kUp});
  Console console(*qApp, {agent.Fetch(), kShortPeriod});
  QWidget& window = console.window();
  EXPECT_THAT(ShownTexts(window), IsSupersetOf(AsList(LabelTextsFor({}))));
  // With no version known, the footer shows the bare prefix.
  EXPECT_THAT(ShownTexts(window), IsSupersetOf(std::vector<QString>{"v"}));
  EXPECT_EQ(window.findChild<QPushButton*>("serialNumber")->text(), QString());

  const int status = RunWith(console, [&] {
    EXPECT_TRUE(window.isVisible());
    QMessageBox* box = AwaitDialog("Agent Unavailable");
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), QStringLiteral("The console could not reach the Nimbora agent.\n\n"
                                          "Please make sure it is running and try again."));
    // Dismissing the box ends the loop with code 0, which RunWith returns.
    box->button(QMessageBox::Ok)->click();
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(agent.calls(), 1);  // no refresh after a failed start
}

TEST(ConsoleTest, RefreshFailureShowsTheDialogOnceAndEndsTheRefresh) {
  // The constructor takes the first answer, the refresh thread the second and the third. The
  // fourth would be consumed only if refreshing went on after the failure.
  ScriptedAgent agent({kDown, kUp, Unreachable(), kDown});
  Console console(*qApp, {agent.Fetch(), kShortPeriod});
  const int status = RunWith(console, [&] {
    QMessageBox* box = AwaitDialog("Agent Unavailable");
    ASSERT_NE(box, nullptr);
    // Ten periods, 200 ms, leave time for a stray request or a second dialog to appear.
    QTest::qWait(static_cast<int>(10 * kShortPeriod.count()));
    EXPECT_EQ(agent.calls(), 3);
    EXPECT_EQ(CountDialogs("Agent Unavailable"), 1);
    // The labels keep what the last successful request said.
    EXPECT_THAT(ShownTexts(console.window()), IsSupersetOf(AsList(LabelTextsFor(kUp))));
    box->button(QMessageBox::Ok)->click();
  });
  EXPECT_EQ(status, 0);
}

TEST(ConsoleTest, CloseAsksCancelKeepsRefreshingCloseQuits) {
  // The first answer differs from all later ones, so positive labels prove that a refresh got
  // through.
  ScriptedAgent agent({kDown, kUp});
  Console console(*qApp, {agent.Fetch(), kShortPeriod});
  CapturedErrors errors;
  const int status = RunWith(console, [&] {
    QWidget& window = console.window();
    // The window ignores the close and asks, so it is still there for the steps that follow.
    window.close();
    QMessageBox* ask = AwaitDialog("Close Console");
    ASSERT_NE(ask, nullptr);
    EXPECT_EQ(ask->text(), QStringLiteral("Do you want to close the Nimbora console."));
    ButtonCaptioned(*ask, "Cancel")->click();
    const int calls = agent.calls();
    // Three further requests after Cancel show that the refresh thread is still going.
    EXPECT_TRUE(QTest::qWaitFor([&] { return agent.calls() >= calls + 3; }, kPatienceMs));
    EXPECT_TRUE(window.isVisible());
    EXPECT_THAT(ShownTexts(window), IsSupersetOf(AsList(LabelTextsFor(kUp))));
    // Cancelling must write nothing; the log lines belong to the real shutdown.
    EXPECT_EQ(errors.text(), "");

    window.close();
    ask = AwaitDialog("Close Console");
    ASSERT_NE(ask, nullptr);
    ButtonCaptioned(*ask, "Close")->click();
  });
  EXPECT_EQ(status, 0);
  constexpr const char* kStamp = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
  // The anchors at both ends demand exactly these two lines in this order. The later cancellations
  // in Run and in the destructor therefore must not log.
  EXPECT_THAT(errors.text(),
              ContainsRegex(std::string("^") + kStamp + "Window closed, shutting down console\n" +
                            kStamp + "App stopping, cancelling background context\n$"));
}

TEST(ConsoleTest, SerialNumberButtonCopiesItsCaption) {
  ScriptedAgent agent({kUp});
  Console console(*qApp, {agent.Fetch(), std::chrono::hours(1)});
  console.window().show();
  // Known other content first, so the check cannot pass on a leftover clipboard.
  QGuiApplication::clipboard()->setText("something else");
  auto* serial = console.window().findChild<QPushButton*>("serialNumber");
  // The click calls the handler directly, so the clipboard can be checked without waiting for
  // events.
  serial->click();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), serial->text());
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("3VGS66T87H"));
  QMessageBox* box = AwaitDialog("Copied");
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->text(), QStringLiteral("Serial number copied to clipboard."));
  box->button(QMessageBox::Ok)->click();
  // Dismissing this dialog must not end the console, unlike the one for an unreachable agent.
  EXPECT_TRUE(console.window().isVisible());
  console.window().hide();
}

// A refresh request that hangs keeps neither the window nor the close from working, and the
// shutdown's cancellation ends it without an "Agent Unavailable" dialog.
TEST(ConsoleTest, HangingRefreshLeavesTheWindowResponsive) {
  std::atomic<int> calls{0};
  const StatusFetch hang = [&](const runtime::Context& ctx) -> Result<client::Status> {
    // The constructor's request has to return, or the window would never be built; the ones after
    // it block until the context is cancelled.
    if (calls++ == 0) return kUp;
    std::mutex mutex;
    std::condition_variable wake;
    bool cancelled = false;
    auto registration = ctx.OnCancel([&](const Error&) {
      std::lock_guard lock(mutex);
      cancelled = true;
      wake.notify_all();
    });
    std::unique_lock lock(mutex);
    wake.wait(lock, [&] { return cancelled; });
    // Returns the cancellation as a failed request. Refresh then finds its context done and ends
    // without a dialog.
    return Fail(*ctx.Err());
  };
  Console console(*qApp, {hang, kShortPeriod});
  const int status = RunWith(console, [&] {
    // Two calls mean the constructor's request is over and the first refresh is under way.
    ASSERT_TRUE(QTest::qWaitFor([&] { return calls.load() == 2; }, kPatienceMs));
    console.window().close();
    QMessageBox* ask = AwaitDialog("Close Console");
    ASSERT_NE(ask, nullptr);
    ButtonCaptioned(*ask, "Close")->click();
  });
  EXPECT_EQ(status, 0);
  // Delivers what was still queued when the loop ended, so a dialog posted by then would be found
  // below.
  QCoreApplication::processEvents();
  EXPECT_EQ(FindDialog("Agent Unavailable"), nullptr);
}

}  // namespace
}  // namespace nimbora::console

int main(int argc, char** argv) {
  // No desktop is needed: Qt draws into memory unless a display is chosen explicitly.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // Widgets need the application object first, and the platform variable is read when it is made.
  // The tests reach this object through qApp.
  QApplication app(argc, argv);
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
