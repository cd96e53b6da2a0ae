/*
 * Writes an event to the Windows event log, or hands it to a sink instead when a test has set one.
 * The caller learns of no failure: text that cannot be widened or a source that cannot be opened
 * drops the entry.
 */
#include "internal/platform/system_log.h"

#include <windows.h>

#include <mutex>
#include <utility>

#include "internal/platform/windows/win32.h"

namespace nimbora::platform {
namespace {

std::mutex sink_mu;
SystemLogSink& Sink() {
  static SystemLogSink sink;
  return sink;
}

}  // namespace

void SetSystemLogSinkForTesting(SystemLogSink sink) {
  std::lock_guard lock(sink_mu);
  Sink() = std::move(sink);
}

// The source's message file, EventCreate.exe, words each identifier from 1 to 1000 as the
// entry's one text.
void WriteSystemLog(const std::string& source, SystemEvent event, const std::string& text) {
  {
    // The lock stays held while the sink runs, so a sink must not call either function here
    // itself.
    std::lock_guard lock(sink_mu);
    if (Sink()) {
      Sink()(source, event, text);
      return;
    }
  }
  auto wide_source = windows::Widen(source);
  auto wide_text = windows::Widen(text);
  if (!wide_source || !wide_text) return;
  HANDLE log = RegisterEventSourceW(nullptr, wide_source->c_str());
  if (log == nullptr) return;
  const wchar_t* strings[] = {wide_text->c_str()};
  const WORD type = event == SystemEvent::kFailed ? EVENTLOG_ERROR_TYPE : EVENTLOG_INFORMATION_TYPE;
  ReportEventW(log, type, 0, static_cast<DWORD>(event), nullptr, 1, 0, strings, nullptr);
  DeregisterEventSource(log);
}

}  // namespace nimbora::platform
