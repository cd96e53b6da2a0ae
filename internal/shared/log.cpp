#include "internal/shared/log.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "internal/native/native.h"
#include "internal/shared/paths.h"
#include "internal/shared/rotating_writer.h"
#include "internal/shared/text_logger.h"

namespace nimbora::shared {
namespace {

Result<void> WriteStdout(std::string_view line) {
  if (!native::WriteStandardStream(stdout, line)) return Fail("write to standard output failed");
  return {};
}

TextLogger& ConsoleOnlyLogger() {
  // Lines written before InitLogging (and by tests that never call it) go to the console only.
  static auto* logger = new TextLogger(&WriteStdout, nullptr);
  return *logger;
}

std::atomic<FatalHook> fatal_hook{nullptr};

// Set once by InitLogging and never freed: lines may still be written while the process exits.
std::atomic<TextLogger*> process_logger{nullptr};

TextLogger& Logger() {
  TextLogger* logger = process_logger.load(std::memory_order_acquire);
  return logger != nullptr ? *logger : ConsoleOnlyLogger();
}

}  // namespace

Result<void> InitLogging(ConsoleEcho echo) {
  static std::once_flag once;
  std::call_once(once, [echo] {
    RotatingWriterOptions options;
    options.filename = GetLogFilePath();
    auto* writer = new RotatingWriter(std::move(options));
    auto to_file = [writer](std::string_view line) -> Result<void> {
      if (auto written = writer->Write(line); !written) return Fail(written.error());
      return {};
    };
    TextLogger::Destination console;
    if (echo == ConsoleEcho::kOn) console = &WriteStdout;
    process_logger.store(new TextLogger(std::move(console), std::move(to_file)),
                         std::memory_order_release);
  });
  return {};
}

void WriteLogLine(std::string_view source_file, int source_line, std::string_view message) {
  Logger().Write(
      FormatLogLine(std::chrono::system_clock::now(), source_file, source_line, message));
}

void SetFatalHook(FatalHook hook) { fatal_hook.store(hook); }

void FatalLogLine(std::string_view source_file, int source_line, std::string_view message) {
  WriteLogLine(source_file, source_line, message);
  if (const FatalHook hook = fatal_hook.load()) hook(message);
  std::fflush(nullptr);
  // Other threads may still be running; skipping static destructors keeps them from tearing
  // down state under those threads' feet.
  std::_Exit(1);
}

}  // namespace nimbora::shared
