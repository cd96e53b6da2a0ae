#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "internal/shared/error.h"

namespace nimbora::runtime {

using Clock = std::chrono::steady_clock;

namespace detail {
struct ContextState;
}

// Keeps a cancel callback registered. Once Reset or the destructor returns, the callback is
// not running and never will: a callback running on another thread is waited for, while one
// that drops its own registration goes on undisturbed.
class Registration {
 public:
  Registration() = default;
  Registration(std::weak_ptr<detail::ContextState> state, std::uint64_t id)
      : state_(std::move(state)), id_(id) {}
  Registration(Registration&& other) noexcept { *this = std::move(other); }
  Registration& operator=(Registration&& other) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() { Reset(); }
  void Reset();

 private:
  std::weak_ptr<detail::ContextState> state_;
  std::uint64_t id_ = 0;
};

// Cancellation and deadline carried down a call tree. A context ends when it, or any ancestor, is
// cancelled, or when its deadline passes; a child's deadline never lies past its parent's.
// Copies share one state. Safe to use from any thread.
class Context {
 public:
  static Context Background();

  bool Done() const;
  // Empty while the context lives; "context canceled" or "context deadline exceeded" after.
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Runs fn with the reason once when this context is cancelled, directly or through an ancestor; at once (on the
  // calling thread) if it already was. The passing of the deadline is not a cancel: operations
  // that wait arm a timer for it (see CancelScope).
  [[nodiscard]] Registration OnCancel(std::function<void(const Error&)> fn) const;

  explicit Context(std::shared_ptr<detail::ContextState> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<detail::ContextState> state_;
};

// The cancel function may be called any number of times, from any thread. Calling it once the
// work is over releases the child's hold on its parent.
using CancelFunc = std::function<void()>;

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);

Error CanceledError();
Error DeadlineExceededError();

}  // namespace nimbora::runtime
