#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "internal/client/status.h"
#include "internal/runtime/context.h"

namespace nimbora::console {

// Texts are UTF-8; each view converts them to its toolkit's strings.
inline constexpr std::string_view kWindowTitle = "Nimbora Console";
inline constexpr int kWindowWidth = 550;
inline constexpr int kWindowHeight = 420;
inline constexpr int kLogoMinWidth = 200;
inline constexpr int kLogoMinHeight = 100;
inline constexpr std::string_view kSeparator = "\u2022";
inline constexpr std::string_view kCheckMark = "\u2705";
inline constexpr std::string_view kCrossMark = "\u274C";

struct LabelTexts {
  std::string registration;
  std::string operational;
  std::string cloud;
  friend bool operator==(const LabelTexts&, const LabelTexts&) = default;
};

LabelTexts LabelTextsFor(const client::Status& status);

// "v" and the agent's version.
std::string VersionText(const client::Status& status);
// The footer's notice for the given year.
std::string NoticeText(int year);
// The year on the local clock now.
int CurrentYear();

// One line on standard error, stamped with the local date and time.
void LogLine(std::string_view message);

enum class Dialog { kAgentUnavailable, kCopied, kCloseConsole };

struct DialogTexts {
  std::string_view title;
  std::string_view message;
  // The question's two buttons; empty for the notices, which have the toolkit's own OK.
  std::string_view confirm;
  std::string_view dismiss;
};

const DialogTexts& TextsOf(Dialog dialog);

// What the console needs of a window toolkit. Every call but Post comes on the UI thread.
class View {
 public:
  virtual void ShowLabels(const LabelTexts& texts) = 0;
  // Shows the dialog without waiting for it; `closed` runs on the UI thread once the person has
  // closed it, with true for the question's confirm button (and for a notice's OK).
  virtual void ShowDialog(Dialog dialog, std::function<void(bool confirmed)> closed) = 0;
  virtual void SetClipboard(const std::string& text) = 0;
  // From any thread: runs fn on the UI thread later, and never waits for it.
  virtual void Post(std::function<void()> fn) = 0;
  // Ends the event loop at once; the close question is not asked again.
  virtual void Quit() = 0;

 protected:
  ~View() = default;
};

// Tells that the agent cannot be reached; the application ends when the dialog is closed.
void ShowServiceNotRunningDialog(View& view);

using StatusFetch = std::function<Result<client::Status>(const runtime::Context&)>;

// What tests may replace: where the status comes from and how often it is asked for.
struct Settings {
  StatusFetch fetch = client::GetStatus;
  std::chrono::milliseconds period{5000};
};

// The console's logic over one view: the first status, the refresh task and the decisions of
// the dialogs. Made and used on the UI thread; the view must outlive it.
class Console {
 public:
  explicit Console(View& view, Settings settings = {});
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // The first request, made before the window is shown.
  void FetchFirstStatus();
  const client::Status& first_status() const { return first_status_; }
  bool start_failed() const { return start_failed_; }

  // The event loop runs: the unavailable dialog after a failed start, the refresh otherwise.
  void OnStarted();
  // The window's close command.
  void OnCloseRequested();
  void OnSerialNumberClicked();
  // The application stops, for whatever reason.
  void OnStopping();
  // Ends the refresh task (a request in flight included); again has no further effect.
  void Cancel() { cancel_(); }

 private:
  void Refresh();

  View& view_;
  Settings settings_;
  runtime::Context ctx_ = runtime::Context::Background();  // replaced by the console's own
  runtime::CancelFunc cancel_;
  client::Status first_status_;
  bool start_failed_ = false;
  std::thread refresh_;
};

}  // namespace nimbora::console
