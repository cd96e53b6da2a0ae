#include "internal/shared/text_logger.h"

#include <fmt/format.h>

#include <utility>

#include "internal/native/local_time.h"

namespace nimbora::shared {

std::string FormatLogLine(std::chrono::system_clock::time_point now, std::string_view source_file,
                          int source_line, std::string_view message) {
  const native::LocalTime local = native::LocalTimeAt(now);
  const auto since_second = now - std::chrono::floor<std::chrono::seconds>(now);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since_second).count();
  const auto slash = source_file.find_last_of("/\\");
  const std::string_view base =
      slash == std::string_view::npos ? source_file : source_file.substr(slash + 1);
  std::string line =
      fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}.{:06} {}:{}: ", local.year, local.month,
                  local.day, local.hour, local.minute, local.second, micros, base, source_line);
  line.append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  return line;
}

TextLogger::TextLogger(Destination console, Destination file)
    : console_(std::move(console)), file_(std::move(file)) {}

void TextLogger::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  // The file is the record that outlives the terminal: a console that went away (a closed pipe,
  // a detached terminal) must not cost it a line.
  if (console_) (void)console_(line);
  if (file_) (void)file_(line);
}

}  // namespace nimbora::shared
