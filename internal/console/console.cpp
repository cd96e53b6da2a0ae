#include "internal/console/console.h"

#include <fmt/format.h>

#include <condition_variable>
#include <ctime>
#include <iostream>
#include <memory>
#include <mutex>

namespace nimbora::console {
namespace {

// The C library's local time keeps one result buffer for the process.
std::mutex& LocalTimeMutex() {
  static std::mutex mutex;
  return mutex;
}

std::tm LocalNow() {
  const std::time_t now = std::time(nullptr);
  std::lock_guard lock(LocalTimeMutex());
  return *std::localtime(&now);
}

// Waits until `when`; false when the context was cancelled first.
bool WaitUntil(const runtime::Context& ctx, runtime::Clock::time_point when) {
  struct Waiter {
    std::mutex mutex;
    std::condition_variable wake;
    bool cancelled = false;
  };
  // The context may run its callback after the registration is gone; it holds the waiter.
  auto waiter = std::make_shared<Waiter>();
  const auto registration = ctx.OnCancel([waiter](const Error&) {
    {
      std::lock_guard lock(waiter->mutex);
      waiter->cancelled = true;
    }
    waiter->wake.notify_all();
  });
  std::unique_lock lock(waiter->mutex);
  waiter->wake.wait_until(lock, when, [&] { return waiter->cancelled; });
  return !waiter->cancelled;
}

std::string Marked(bool on, std::string_view yes, std::string_view no) {
  return fmt::format("{} {}", on ? kCheckMark : kCrossMark, on ? yes : no);
}

}  // namespace

LabelTexts LabelTextsFor(const client::Status& status) {
  // The operational line follows the registration, not the connection.
  return {
      Marked(status.IsRegistered, "Probe is registered", "Probe is not registered"),
      Marked(status.IsRegistered, "Probe is operational", "Probe is not operational"),
      Marked(status.IsConnected, "Probe is cloud connected", "Probe is not cloud connected"),
  };
}

std::string VersionText(const client::Status& status) { return "v" + status.ProbeVersion; }

std::string NoticeText(int year) {
  return fmt::format("\u00A9 {} Nimbora. All rights reserved.", year);
}

int CurrentYear() { return LocalNow().tm_year + 1900; }

void LogLine(std::string_view message) {
  const std::tm now = LocalNow();
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &now);
  std::cerr << fmt::format("{} {}\n", stamp, message) << std::flush;
}

const DialogTexts& TextsOf(Dialog dialog) {
  static constexpr DialogTexts kUnavailable{"Agent Unavailable",
                                            "The console could not reach the Nimbora agent.\n\n"
                                            "Please make sure it is running and try again.",
                                            {},
                                            {}};
  static constexpr DialogTexts kCopied{"Copied", "Serial number copied to clipboard.", {}, {}};
  static constexpr DialogTexts kClose{"Close Console", "Do you want to close the Nimbora console.",
                                      "Close", "Cancel"};
  switch (dialog) {
    case Dialog::kAgentUnavailable:
      return kUnavailable;
    case Dialog::kCopied:
      return kCopied;
    case Dialog::kCloseConsole:
      break;
  }
  return kClose;
}

void ShowServiceNotRunningDialog(View& view) {
  view.ShowDialog(Dialog::kAgentUnavailable, [&view](bool) { view.Quit(); });
}

Console::Console(View& view, Settings settings) : view_(view), settings_(std::move(settings)) {
  std::tie(ctx_, cancel_) = runtime::WithCancel(runtime::Context::Background());
}

Console::~Console() {
  cancel_();
  if (refresh_.joinable()) refresh_.join();
}

void Console::FetchFirstStatus() {
  if (auto status = settings_.fetch(ctx_)) {
    first_status_ = std::move(*status);
  } else {
    first_status_ = {};
    start_failed_ = true;
  }
}

void Console::OnStarted() {
  if (start_failed_) {
    view_.Post([this] { ShowServiceNotRunningDialog(view_); });
    return;
  }
  if (!refresh_.joinable()) refresh_ = std::thread([this] { Refresh(); });
}

// Runs beside the UI thread and touches nothing of the view but Post: every change goes through
// the UI thread's queue, and nothing waits for it there.
void Console::Refresh() {
  const auto period = settings_.period;
  auto next_tick = runtime::Clock::now() + period;
  for (;;) {
    auto status = settings_.fetch(ctx_);
    if (!status) break;
    if (!WaitUntil(ctx_, next_tick)) return;
    // Ticks missed while a request was slow are not made up.
    while (next_tick <= runtime::Clock::now()) next_tick += period;
    view_.Post([this, texts = LabelTextsFor(*status)] { view_.ShowLabels(texts); });
  }
  // A request cut short by our own shutdown is no news for the person.
  if (ctx_.Done()) return;
  view_.Post([this] { ShowServiceNotRunningDialog(view_); });
}

void Console::OnCloseRequested() {
  view_.ShowDialog(Dialog::kCloseConsole, [this](bool confirmed) {
    if (!confirmed) return;
    LogLine("Window closed, shutting down console");
    cancel_();
    view_.Quit();
  });
}

void Console::OnSerialNumberClicked() {
  view_.SetClipboard(first_status_.ProbeSerialNo);
  view_.ShowDialog(Dialog::kCopied, [](bool) {});
}

void Console::OnStopping() {
  LogLine("App stopping, cancelling background context");
  cancel_();
}

}  // namespace nimbora::console
