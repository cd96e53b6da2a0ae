#pragma once

// Helpers shared by the network tests.

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <exception>
#include <optional>
#include <utility>

#include "internal/runtime/lean_task.h"
#include "internal/runtime/loop.h"
#include "internal/runtime/testing/lean_testing.h"

namespace nimbora::netio::testing {

// Runs one coroutine to its end on a fresh io_context in the calling thread and returns its
// result. The result is handed over in this thread, not through a future: a future's completion
// goes through Asio's system thread pool, which a test body forked into a child process (see
// netns_testing_posix.h) does not have once the parent started it.
template <typename T>
T RunTask(runtime::Task<T> task) {
  asio::io_context io;
  std::optional<T> result;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) result.emplace(std::move(value));
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

inline void RunTask(runtime::Task<void> task) {
  asio::io_context io;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

template <typename T>
T RunTask(runtime::LeanTask<T> task) {
  return RunTask(runtime::testing::AsTask(std::move(task)));
}

}  // namespace nimbora::netio::testing
