#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <string_view>

#include "internal/console/console.h"
#include "internal/console/ui_queue.h"
#include "internal/console/win32/pixels.h"

namespace nimbora::console {

// UTF-8 to the UTF-16 of the wide-character APIs.
std::wstring Widen(std::string_view utf8);

// A program of the GUI subsystem has no standard error of its own: when it was started from a
// console without a redirection, write the log lines to that console.
void AttachParentConsoleForErrors();

// The console as a native Win32 window: draws what the core decides and forwards the clicks.
// Made on the UI thread, which must have initialised COM for single-threaded use.
class Win32Console : public View {
 public:
  explicit Win32Console(HINSTANCE instance, Settings settings = {});
  ~Win32Console();
  Win32Console(const Win32Console&) = delete;
  Win32Console& operator=(const Win32Console&) = delete;

  // Shows the window and runs the message loop until the application quits.
  int Run();

  void ShowLabels(const LabelTexts& texts) override;
  void ShowDialog(Dialog dialog, std::function<void(bool confirmed)> closed) override;
  void SetClipboard(const std::string& text) override;
  void Post(std::function<void()> fn) override;
  void Quit() override;

 private:
  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT Handle(UINT message, WPARAM wparam, LPARAM lparam);
  void CreateChildren();
  // Fonts, logo and positions for the window's current DPI.
  void Layout();
  void Paint();
  void DrawStatusLine(const DRAWITEMSTRUCT& item);
  void DrawSerialNumber(const DRAWITEMSTRUCT& item);
  int Px(int units) const;

  HINSTANCE instance_;
  HWND window_ = nullptr;
  HWND labels_[3] = {};
  HWND notice_ = nullptr;
  HWND version_ = nullptr;
  HWND separator_ = nullptr;
  HWND serial_ = nullptr;
  UINT dpi_ = USER_DEFAULT_SCREEN_DPI;
  HFONT label_font_ = nullptr;
  HFONT small_font_ = nullptr;
  HBRUSH ground_ = nullptr;
  bool font_has_marks_ = false;
  Pixels logo_;
  RECT logo_rect_{};
  RECT rule_rect_{};
  UiQueue posted_;
  // Last, so that its refresh task has ended before the window goes.
  Console core_;
};

}  // namespace nimbora::console
