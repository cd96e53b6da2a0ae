#pragma once

// Attempts of checks run to their end as the round's task awaits them. Test code only.

#include <coroutine>
#include <exception>
#include <utility>

#include "internal/engine/checks/attempt.h"
#include "internal/netio/testing/netio_testing.h"
#include "internal/runtime/testing/lean_testing.h"

namespace nimbora::engine::testing {

// One attempt, awaited from a lean task.
class CheckAttempt final : private AttemptSink {
 public:
  CheckAttempt(BeginAttempt begin, const runtime::Context& ctx, const Target& target)
      : begin_(begin), ctx_(ctx), target_(target) {}

  bool await_ready() const noexcept { return false; }
  template <typename Promise>
  void await_suspend(std::coroutine_handle<Promise> caller) {
    caller_ = caller;
    begin_(*caller.promise().executor, ctx_, target_, this);
  }
  CheckResult await_resume() {
    if (failure_) std::rethrow_exception(failure_);
    return std::move(result_);
  }

 private:
  void Attempted(CheckResult result, std::exception_ptr failure) override {
    result_ = std::move(result);
    failure_ = failure;
    caller_.resume();
  }

  BeginAttempt begin_;
  const runtime::Context& ctx_;
  const Target& target_;
  std::coroutine_handle<> caller_;
  CheckResult result_;
  std::exception_ptr failure_;
};

// One attempt on a loop of its own, in the calling thread.
inline CheckResult RunAttempt(BeginAttempt begin, const Target& target,
                              const runtime::Context& ctx) {
  return netio::testing::RunTask(runtime::testing::LeanOf(CheckAttempt(begin, ctx, target)));
}

}  // namespace nimbora::engine::testing
