#pragma once

#include <algorithm>
#include <atomic>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/console/console.h"

namespace nimbora::console::testing {

inline const client::Status kUp{true, true, "3VGS66T87H", "26.0725", "0d 0h 1m"};
inline const client::Status kDown{false, false, "3VGS66T87H", "26.0725", "0d 0h 1m"};

inline Result<client::Status> Unreachable() {
  return Fail("contact local agent: connection refused");
}

// The stamp that starts every log line.
inline constexpr const char* kStamp = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

// An agent that answers from a script, one entry per request, the last one for good.
class ScriptedAgent {
 public:
  explicit ScriptedAgent(std::vector<Result<client::Status>> script) : script_(std::move(script)) {}

  StatusFetch Fetch() {
    return [this](const runtime::Context&) {
      const int call = calls_++;
      return script_[std::min<std::size_t>(call, script_.size() - 1)];
    };
  }
  int calls() const { return calls_.load(); }

 private:
  const std::vector<Result<client::Status>> script_;
  std::atomic<int> calls_{0};
};

// Collects what the console writes to standard error.
class CapturedErrors {
 public:
  CapturedErrors() : saved_(std::cerr.rdbuf(text_.rdbuf())) {}
  ~CapturedErrors() { std::cerr.rdbuf(saved_); }
  std::string text() const { return text_.str(); }

 private:
  std::ostringstream text_;
  std::streambuf* saved_;
};

}  // namespace nimbora::console::testing
