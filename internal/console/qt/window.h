#pragma once

#include <QString>
#include <memory>
#include <string_view>

#include "internal/console/console.h"

class QApplication;
class QLabel;
class QWidget;

namespace nimbora::console {

QString ToQString(std::string_view utf8);

// The console as a Qt window: draws what the core decides and forwards the clicks. Made on the
// UI thread after the application object.
class QtConsole : public View {
 public:
  explicit QtConsole(QApplication& app, Settings settings = {});
  ~QtConsole();
  QtConsole(const QtConsole&) = delete;
  QtConsole& operator=(const QtConsole&) = delete;

  // Shows the window and runs the event loop until the application quits.
  int Run();

  QWidget& window() { return *window_; }

  void ShowLabels(const LabelTexts& texts) override;
  void ShowDialog(Dialog dialog, std::function<void(bool confirmed)> closed) override;
  void SetClipboard(const std::string& text) override;
  void Post(std::function<void()> fn) override;
  void Quit() override;

 private:
  QApplication& app_;
  std::unique_ptr<QWidget> window_;
  QLabel* registration_ = nullptr;
  QLabel* operational_ = nullptr;
  QLabel* cloud_ = nullptr;
  // Last, so that its refresh task has ended before the window goes.
  Console core_;
};

}  // namespace nimbora::console
