#pragma once

#include <fmt/format.h>

#include <string_view>

#include "internal/shared/error.h"

namespace nimbora::shared {

// Whether the text log's lines also go to standard output: yes for a program run from a console,
// no for a service, which has none.
enum class ConsoleEcho { kOn, kOff };

// Sets up the process-wide text log: the rotating agent.log, and standard output first when
// `echo` says so. Never fails; the file is opened by the first line written.
Result<void> InitLogging(ConsoleEcho echo);

// One line with the header "YYYY/MM/DD HH:MM:SS.micros file.cpp:line: ". Safe from any thread.
void WriteLogLine(std::string_view source_file, int source_line, std::string_view message);

// Writes the line, hands the message to the fatal hook, then ends the process with status 1.
[[noreturn]] void FatalLogLine(std::string_view source_file, int source_line,
                               std::string_view message);

// What a program does with a fatal message besides the text log (a service reports it to the
// system's log). Set once at start.
using FatalHook = void (*)(std::string_view message);
void SetFatalHook(FatalHook hook);

}  // namespace nimbora::shared

// NB_LOG("Database opened: {}", path) writes one text-log line stamped with this source line.
#define NB_LOG(...) ::nimbora::shared::WriteLogLine(__FILE__, __LINE__, ::fmt::format(__VA_ARGS__))
#define NB_FATAL(...) \
  ::nimbora::shared::FatalLogLine(__FILE__, __LINE__, ::fmt::format(__VA_ARGS__))
