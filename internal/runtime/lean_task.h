#pragma once

#include <asio/any_io_executor.hpp>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace nimbora::runtime {

// A coroutine for work that runs by the thousand at once: a round's per-target tasks. An Asio
// task (Task<T>) keeps room in its frame for Asio's bookkeeping, each one spawned costs a
// further entry frame, and each operation it awaits yet another. A lean task's frame holds its
// locals and five pointers; awaiting another lean task costs that task's frame and nothing more.
//
// It runs on one event loop from its start to its end: Start runs it, and it awaits other lean
// tasks and awaiters that start their work through callbacks on the loop that the awaiting
// task's promise names (`caller.promise().executor`), such as a round's check attempts and the
// store's LeanRun.
template <typename T = void>
class LeanTask;

// What the started tasks of one loop share: their loop, and what is told when one of them ends
// (with the exception that escaped it, or null).
struct LeanStart {
  asio::any_io_executor executor;
  std::function<void(std::exception_ptr)> done;
};

namespace detail {

struct LeanPromiseBase {
  std::coroutine_handle<> continuation;  // the awaiting task; none for a started one
  const asio::any_io_executor* executor = nullptr;
  std::shared_ptr<const LeanStart> start;  // a started task's
  std::exception_ptr failure;

  std::suspend_always initial_suspend() noexcept { return {}; }

  struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <typename Promise>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> self) noexcept {
      auto& promise = self.promise();
      if (promise.continuation) return promise.continuation;
      // A started task's frame goes before its end is told: whoever waits for many tasks must
      // find their memory returned once the last is told.
      auto start = std::move(promise.start);
      auto failure = promise.failure;
      self.destroy();
      start->done(failure);
      return std::noop_coroutine();
    }
    void await_resume() noexcept {}
  };
  FinalAwaiter final_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { failure = std::current_exception(); }
};

template <typename T>
struct LeanPromise : LeanPromiseBase {
  std::optional<T> value;
  LeanTask<T> get_return_object() noexcept;
  template <typename U>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }
};

template <>
struct LeanPromise<void> : LeanPromiseBase {
  LeanTask<void> get_return_object() noexcept;
  void return_void() noexcept {}
};

}  // namespace detail

template <typename T>
class [[nodiscard]] LeanTask {
 public:
  using promise_type = detail::LeanPromise<T>;

  explicit LeanTask(std::coroutine_handle<promise_type> handle) : handle_(handle) {}
  LeanTask(LeanTask&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  LeanTask& operator=(LeanTask&& other) noexcept {
    if (this != &other) {
      if (handle_) handle_.destroy();
      handle_ = std::exchange(other.handle_, {});
    }
    return *this;
  }
  LeanTask(const LeanTask&) = delete;
  LeanTask& operator=(const LeanTask&) = delete;
  ~LeanTask() {
    if (handle_) handle_.destroy();
  }

  struct Awaiter {
    std::coroutine_handle<promise_type> task;
    bool await_ready() const noexcept { return false; }
    template <typename Promise>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> caller) noexcept {
      task.promise().continuation = caller;
      task.promise().executor = caller.promise().executor;
      return task;
    }
    T await_resume() {
      auto& promise = task.promise();
      if (promise.failure) std::rethrow_exception(promise.failure);
      if constexpr (!std::is_void_v<T>) return std::move(*promise.value);
    }
  };

  // Awaited from another lean task, it runs at once on the awaiting task's loop.
  Awaiter operator co_await() && noexcept { return Awaiter{handle_}; }

 private:
  friend void Start(std::shared_ptr<const LeanStart> start, LeanTask<void> task);
  std::coroutine_handle<promise_type> handle_;
};

namespace detail {

template <typename T>
LeanTask<T> LeanPromise<T>::get_return_object() noexcept {
  return LeanTask<T>(std::coroutine_handle<LeanPromise<T>>::from_promise(*this));
}

inline LeanTask<void> LeanPromise<void>::get_return_object() noexcept {
  return LeanTask<void>(std::coroutine_handle<LeanPromise<void>>::from_promise(*this));
}

}  // namespace detail

// Runs the task on start's loop until its first wait; call it on that loop's thread. The task
// owns its frame from then on, and start->done is called once it has ended.
inline void Start(std::shared_ptr<const LeanStart> start, LeanTask<void> task) {
  auto handle = std::exchange(task.handle_, {});
  handle.promise().executor = &start->executor;
  handle.promise().start = std::move(start);
  handle.resume();
}

}  // namespace nimbora::runtime
