#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/shared/error.h"

namespace nimbora::shared {

// "2026/07/25 14:03:07.120455 store.cpp:42: message\n": local date and time, the base name of
// the source file and its line, then the message with exactly one line feed at its end unless
// it already had one.
std::string FormatLogLine(std::chrono::system_clock::time_point now, std::string_view source_file,
                          int source_line, std::string_view message);

// Hands each whole line to its destinations in order, under one lock so lines of concurrent
// callers never interleave. A destination that fails does not keep the line from the others.
class TextLogger {
 public:
  using Destination = std::function<Result<void>(std::string_view line)>;

  // Either destination may be empty (absent).
  TextLogger(Destination console, Destination file);

  void Write(std::string_view line);

 private:
  std::mutex mu_;
  Destination console_;
  Destination file_;
};

}  // namespace nimbora::shared
