#include "internal/engine/checks/attempt.h"

#include <utility>

#include "internal/engine/checks/classify.h"
#include "internal/runtime/loop.h"

namespace nimbora::engine {
namespace {

constexpr int kAttempts = 3;

}  // namespace

CheckResult& RetryingCheck::await_resume() {
  if (failure_) std::rethrow_exception(failure_);
  return result_;
}

void RetryingCheck::Next() {
  ++attempts_;
  begin_(*loop_, ctx_, target_, this);
}

// The last attempt's result is the one kept: earlier ones leave no trace.
void RetryingCheck::Attempted(CheckResult result, std::exception_ptr failure) {
  result_ = std::move(result);
  failure_ = failure;
  if (failure_ || result_.status == 1 || isPermanentFailure(result_.error_code) ||
      attempts_ == kAttempts || ctx_.Done()) {
    caller_.resume();
    return;
  }
  Pause();
}

void RetryingCheck::Pause() {
  pause_timer_ = runtime::ArmSleep(*loop_, ctx_, pause_, pause_watch_);
  pause_timer_->async_wait([this](const std::error_code&) {
    pause_watch_.Reset();
    pause_timer_.reset();
    // A context that ended during the pause (its budget, or a stop) ends the attempts.
    if (ctx_.Done()) {
      caller_.resume();
      return;
    }
    Next();
  });
}

}  // namespace nimbora::engine
