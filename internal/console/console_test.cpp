#include "internal/console/console.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "internal/console/testing/console_testing.h"
#include "internal/console/ui_queue.h"
#include "internal/shared/testing/regex_testing.h"

namespace nimbora::console {
namespace {

using namespace nimbora::console::testing;

using shared::testing::FullyMatches;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::chrono::milliseconds kShortPeriod{20};
constexpr auto kPatience = std::chrono::seconds(10);

// A view that keeps what the console asked of it. The test's thread plays the UI thread: what
// the console posts runs only when the test drains the queue.
class RecordingView : public View {
 public:
  struct Shown {
    Dialog dialog;
    std::function<void(bool)> closed;
  };

  void ShowLabels(const LabelTexts& texts) override { labels.push_back(texts); }
  void ShowDialog(Dialog dialog, std::function<void(bool)> closed) override {
    dialogs.push_back({dialog, std::move(closed)});
  }
  void SetClipboard(const std::string& text) override { clipboard = text; }
  void Post(std::function<void()> fn) override {
    posted_.Push(std::move(fn));
    wake_.notify_all();
  }
  void Quit() override { ++quits; }

  // Runs what was posted until `done` holds; false when it did not within the patience.
  bool RunUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
      posted_.RunAll();
      if (done()) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      // Some conditions (a request made) come without a post: look again after a short while.
      std::unique_lock lock(mutex_);
      wake_.wait_for(lock, std::chrono::milliseconds(5), [&] { return posted_.size() > 0; });
    }
  }
  void RunPosted() { posted_.RunAll(); }
  std::size_t pending() { return posted_.size(); }

  std::vector<LabelTexts> labels;
  std::vector<Shown> dialogs;
  std::string clipboard;
  int quits = 0;

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  UiQueue posted_;
};

// Lets the refresh task run through a few periods.
void LetPeriodsPass(int n) { std::this_thread::sleep_for(n * kShortPeriod); }

TEST(LabelTextsTest, OperationalFollowsRegistration) {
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
  }
  EXPECT_EQ(VersionText(kUp), "v26.0725");
  EXPECT_EQ(VersionText({}), "v");
  EXPECT_EQ(NoticeText(2026), "\u00A9 2026 Nimbora. All rights reserved.");
}

TEST(ConsoleCoreTest, StartFailureQueuesTheDialogAndNeverRefreshes) {
  RecordingView view;
  ScriptedAgent agent({Fail("local agent returned HTTP 403: {}"), kUp});
  Console console(view, {agent.Fetch(), kShortPeriod});
  console.FetchFirstStatus();
  EXPECT_TRUE(console.start_failed());
  EXPECT_EQ(console.first_status(), client::Status{});

  console.OnStarted();
  // Queued, not shown from inside the start hook.
  EXPECT_THAT(view.dialogs, IsEmpty());
  ASSERT_TRUE(view.RunUntil([&] { return !view.dialogs.empty(); }));
  ASSERT_EQ(view.dialogs.size(), 1u);
  EXPECT_EQ(view.dialogs[0].dialog, Dialog::kAgentUnavailable);
  LetPeriodsPass(10);
  view.RunPosted();
  EXPECT_EQ(agent.calls(), 1);
  EXPECT_EQ(view.quits, 0);
  view.dialogs[0].closed(true);
  EXPECT_EQ(view.quits, 1);
}

// A failed refresh shows one dialog and ends the refresh for good, even when the agent would
// answer again; the labels keep what the last good request said.
TEST(ConsoleCoreTest, RefreshFailureShowsOneDialogAndNoFurtherRequest) {
  RecordingView view;
  ScriptedAgent agent({kDown, kUp, kUp, Unreachable(), kDown});
  Console console(view, {agent.Fetch(), kShortPeriod});
  console.FetchFirstStatus();
  ASSERT_FALSE(console.start_failed());
  EXPECT_EQ(console.first_status(), kDown);
  console.OnStarted();
  ASSERT_TRUE(view.RunUntil([&] { return !view.dialogs.empty(); }));
  LetPeriodsPass(10);
  view.RunPosted();
  EXPECT_EQ(agent.calls(), 4);
  ASSERT_EQ(view.dialogs.size(), 1u);
  EXPECT_EQ(view.dialogs[0].dialog, Dialog::kAgentUnavailable);
  EXPECT_THAT(view.labels, ElementsAre(LabelTextsFor(kUp), LabelTextsFor(kUp)));
  view.dialogs[0].closed(true);
  EXPECT_EQ(view.quits, 1);
}

// Each cycle asks, waits for the tick and only then shows what it asked: with a period longer
// than the test, one request and no label until the shutdown, which ends the wait quietly.
TEST(ConsoleCoreTest, RefreshWaitsForTheTickAndShutdownEndsTheWait) {
  RecordingView view;
  ScriptedAgent agent({kUp});
  auto console = std::make_unique<Console>(view, Settings{agent.Fetch(), std::chrono::hours(1)});
  console->FetchFirstStatus();
  console->OnStarted();
  ASSERT_TRUE(view.RunUntil([&] { return agent.calls() == 2; }));
  LetPeriodsPass(10);
  view.RunPosted();
  EXPECT_EQ(agent.calls(), 2);
  EXPECT_THAT(view.labels, IsEmpty());
  CapturedErrors errors;
  console->OnStopping();
  console.reset();  // joins the refresh task
  EXPECT_EQ(view.pending(), 0u);
  EXPECT_THAT(view.dialogs, IsEmpty());
  EXPECT_THAT(errors.text(),
              FullyMatches(std::string(kStamp) + "App stopping, cancelling background context\n"));
}

TEST(ConsoleCoreTest, CancelKeepsRefreshingCloseLogsCancelsAndQuits) {
  RecordingView view;
  ScriptedAgent agent({kDown, kUp});
  Console console(view, {agent.Fetch(), kShortPeriod});
  console.FetchFirstStatus();
  console.OnStarted();
  CapturedErrors errors;

  console.OnCloseRequested();
  ASSERT_EQ(view.dialogs.size(), 1u);
  EXPECT_EQ(view.dialogs[0].dialog, Dialog::kCloseConsole);
  view.dialogs[0].closed(false);
  const int calls = agent.calls();
  ASSERT_TRUE(view.RunUntil([&] { return agent.calls() >= calls + 3; }));
  EXPECT_EQ(view.quits, 0);
  EXPECT_EQ(errors.text(), "");
  EXPECT_EQ(view.labels.back(), LabelTextsFor(kUp));

  console.OnCloseRequested();
  ASSERT_EQ(view.dialogs.size(), 2u);
  view.dialogs[1].closed(true);
  EXPECT_EQ(view.quits, 1);
  EXPECT_THAT(errors.text(),
              FullyMatches(std::string(kStamp) + "Window closed, shutting down console\n"));
  // The refresh has ended: no request after the one that may have been in flight.
  LetPeriodsPass(3);
  const int after_close = agent.calls();
  LetPeriodsPass(10);
  EXPECT_EQ(agent.calls(), after_close);
  view.RunPosted();
  EXPECT_EQ(view.dialogs.size(), 2u);
}

TEST(ConsoleCoreTest, SerialNumberGoesToTheClipboardThenCopiedIsShown) {
  RecordingView view;
  ScriptedAgent agent({kUp});
  Console console(view, {agent.Fetch(), std::chrono::hours(1)});
  console.FetchFirstStatus();
  console.OnSerialNumberClicked();
  EXPECT_EQ(view.clipboard, "3VGS66T87H");
  ASSERT_EQ(view.dialogs.size(), 1u);
  EXPECT_EQ(view.dialogs[0].dialog, Dialog::kCopied);
  view.dialogs[0].closed(true);
  EXPECT_EQ(view.quits, 0);
}

// A refresh request that hangs is cut short by the shutdown, which is no failure to report.
TEST(ConsoleCoreTest, HangingRequestCancelledAtShutdownShowsNoDialog) {
  RecordingView view;
  std::atomic<int> calls{0};
  const StatusFetch hang = [&](const runtime::Context& ctx) -> Result<client::Status> {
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
    return Fail(*ctx.Err());
  };
  {
    Console console(view, {hang, kShortPeriod});
    console.FetchFirstStatus();
    console.OnStarted();
    ASSERT_TRUE(view.RunUntil([&] { return calls.load() == 2; }));
    CapturedErrors errors;
    console.OnStopping();
  }
  view.RunPosted();
  EXPECT_THAT(view.dialogs, IsEmpty());
  EXPECT_EQ(calls.load(), 2);
}

TEST(DialogTextsTest, TitlesMessagesAndButtons) {
  const struct {
    Dialog dialog;
    DialogTexts want;
  } cases[] = {
      {Dialog::kAgentUnavailable,
       {"Agent Unavailable",
        "The console could not reach the Nimbora agent.\n\nPlease make sure it is running and "
        "try again.",
        "", ""}},
      {Dialog::kCopied, {"Copied", "Serial number copied to clipboard.", "", ""}},
      {Dialog::kCloseConsole,
       {"Close Console", "Do you want to close the Nimbora console.", "Close", "Cancel"}},
  };
  for (const auto& c : cases) {
    const DialogTexts& got = TextsOf(c.dialog);
    EXPECT_EQ(got.title, c.want.title);
    EXPECT_EQ(got.message, c.want.message);
    EXPECT_EQ(got.confirm, c.want.confirm);
    EXPECT_EQ(got.dismiss, c.want.dismiss);
  }
}

}  // namespace
}  // namespace nimbora::console
