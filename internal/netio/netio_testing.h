#pragma once

// Helpers shared by the network tests.

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <utility>

#include "internal/runtime/loop.h"

namespace nimbora::netio::testing {

// Runs one coroutine to its end on a fresh io_context and returns its result.
template <typename T>
T RunTask(runtime::Task<T> task) {
  asio::io_context io;
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return future.get();
}

}  // namespace nimbora::netio::testing
