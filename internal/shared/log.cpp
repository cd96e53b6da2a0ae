#include "internal/shared/log.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace nimbora::shared {
namespace {

std::mutex log_mutex;

std::string Header(std::string_view source_file, int source_line) {
  const auto now = std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&secs, &local);
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() %
      1000000;
  const auto slash = source_file.find_last_of("/\\");
  const std::string_view base =
      slash == std::string_view::npos ? source_file : source_file.substr(slash + 1);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}.{:06} {}:{}: ", local.tm_year + 1900,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                     micros, base, source_line);
}

}  // namespace

Result<void> InitLogging() { return {}; }

void WriteLogLine(std::string_view source_file, int source_line, std::string_view message) {
  std::string line = Header(source_file, source_line);
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::lock_guard lock(log_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void FatalLogLine(std::string_view source_file, int source_line, std::string_view message) {
  WriteLogLine(source_file, source_line, message);
  std::exit(1);
}

}  // namespace nimbora::shared
