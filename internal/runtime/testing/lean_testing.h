#pragma once

// Lean tasks awaited from Asio tasks, as tests drive them. Test code only.

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "internal/runtime/lean_task.h"
#include "internal/runtime/loop.h"

namespace nimbora::runtime::testing {

template <typename T, typename Begin>
struct CallbackAwaiter {
  Begin begin;
  std::optional<T> value;

  bool await_ready() const noexcept { return false; }
  template <typename Promise>
  void await_suspend(std::coroutine_handle<Promise> caller) {
    begin(*caller.promise().executor, [this, caller](T result) {
      value.emplace(std::move(result));
      caller.resume();
    });
  }
  T await_resume() { return std::move(*value); }
};

// Awaits, from a lean task, an operation that reports once through a callback:
// begin(loop, callback) starts it, and it calls callback(T) on the loop's thread.
template <typename T, typename Begin>
CallbackAwaiter<T, Begin> AwaitCallback(Begin begin) {
  return CallbackAwaiter<T, Begin>{std::move(begin), std::nullopt};
}

// The next turn of the awaiting task's loop.
inline auto NextTurn() {
  return AwaitCallback<bool>([](const asio::any_io_executor& loop, auto done) {
    asio::post(loop, [done]() mutable { done(true); });
  });
}

template <typename T>
using Kept = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;

template <typename T>
LeanTask<void> KeepResult(LeanTask<T> task, Kept<T>* out) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    *out = true;
  } else {
    out->emplace(co_await std::move(task));
  }
}

// An awaitable of lean tasks (one that takes its loop from the awaiting task) as a lean task.
template <typename Awaitable>
auto LeanOf(Awaitable awaitable)
    -> LeanTask<std::remove_cvref_t<decltype(awaitable.await_resume())>> {
  co_return co_await std::move(awaitable);
}

// Starts the lean task on the awaiting task's loop and resumes that task with its result.
template <typename T>
Task<T> AsTask(LeanTask<T> task) {
  Kept<T> kept{};
  std::exception_ptr failure;
  const auto loop = co_await asio::this_coro::executor;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&](auto handler) {
        auto resume = std::make_shared<decltype(handler)>(std::move(handler));
        auto start = std::make_shared<const LeanStart>(
            LeanStart{loop, [loop, resume, &failure](std::exception_ptr e) {
                        failure = e;
                        asio::post(loop, [resume] { std::move (*resume)(); });
                      }});
        Start(std::move(start), KeepResult(std::move(task), &kept));
      },
      asio::use_awaitable);
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<T>) co_return std::move(*kept);
}

}  // namespace nimbora::runtime::testing
