#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <coroutine>
#include <exception>
#include <memory>

#include "internal/engine/checks/check_result.h"
#include "internal/engine/store/records.h"
#include "internal/runtime/context.h"

namespace nimbora::engine {

// Told, on the attempt's loop, how one attempt of a check ended: its result, or the exception
// that escaped it.
class AttemptSink {
 public:
  virtual void Attempted(CheckResult result, std::exception_ptr failure) = 0;

 protected:
  ~AttemptSink() = default;
};

// How an attempt is started: on `loop`, under ctx, of the target; the sink is told its end on
// the loop's thread, never before the call returns. The attempt refers to ctx and the target,
// which must outlive it.
using BeginAttempt = void (*)(const asio::any_io_executor& loop, const runtime::Context& ctx,
                              const Target& target, AttemptSink* sink);

// The attempts of one check awaited from a lean task, `pause` apart, sharing ctx's budget: the
// retry rule as a state machine, whose state is this object in the awaiting task's frame.
class RetryingCheck final : private AttemptSink {
 public:
  RetryingCheck(BeginAttempt begin, const runtime::Context& ctx, const Target& target,
                std::chrono::milliseconds pause)
      : begin_(begin), ctx_(ctx), target_(target), pause_(pause) {}

  bool await_ready() const noexcept { return false; }
  template <typename Promise>
  void await_suspend(std::coroutine_handle<Promise> caller) {
    caller_ = caller;
    loop_ = caller.promise().executor;
    Next();
  }
  // The last attempt's result, kept here: an awaiting frame that held a copy beside this one
  // would pay for it in every one of thousands of targets in flight.
  CheckResult& await_resume();

 private:
  void Next();
  void Attempted(CheckResult result, std::exception_ptr failure) override;
  void Pause();

  BeginAttempt begin_;
  const runtime::Context& ctx_;
  const Target& target_;
  std::chrono::milliseconds pause_;
  const asio::any_io_executor* loop_ = nullptr;
  std::coroutine_handle<> caller_;
  int attempts_ = 0;
  CheckResult result_;
  std::exception_ptr failure_;
  std::shared_ptr<asio::steady_timer> pause_timer_;
  runtime::Registration pause_watch_;
};

}  // namespace nimbora::engine
