#pragma once

#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>

#include "internal/client/status.h"
#include "internal/runtime/context.h"

class QApplication;
class QLabel;
class QPushButton;
class QWidget;

namespace nimbora::console {

using StatusFetch = std::function<Result<client::Status>(const runtime::Context&)>;

// What tests may replace: where the status comes from and how often it is asked for.
struct Settings {
  StatusFetch fetch = client::GetStatus;
  std::chrono::milliseconds period{5000};
};

struct LabelTexts {
  QString registration;
  QString operational;
  QString cloud;
  friend bool operator==(const LabelTexts&, const LabelTexts&) = default;
};

LabelTexts LabelTextsFor(const client::Status& status);

// One line on standard error, stamped with the local date and time.
void LogLine(std::string_view message);

// Tells that the agent cannot be reached; the application ends when the dialog is closed.
void ShowServiceNotRunningDialog(QApplication& app, QWidget& window);

// The console: its window over the first status, the refresh task, and the dialogs. Made on the
// UI thread after the application object.
class Console {
 public:
  Console(QApplication& app, Settings settings = {});
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // Shows the window and runs the event loop until the application quits.
  int Run();

  QWidget& window() { return *window_; }

 private:
  void OnStarted();
  void Refresh();
  void SetLabels(const LabelTexts& texts);
  void AskToClose();
  void CopySerialNumber();

  QApplication& app_;
  Settings settings_;
  runtime::Context ctx_ = runtime::Context::Background();  // replaced by the console's own
  runtime::CancelFunc cancel_;
  client::Status first_status_;
  bool start_failed_ = false;
  std::unique_ptr<QWidget> window_;
  QLabel* registration_ = nullptr;
  QLabel* operational_ = nullptr;
  QLabel* cloud_ = nullptr;
  std::thread refresh_;
};

}  // namespace nimbora::console
