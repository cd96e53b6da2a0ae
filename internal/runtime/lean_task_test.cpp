#include "internal/runtime/lean_task.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/runtime/testing/lean_testing.h"

namespace nimbora::runtime {
namespace {

LeanTask<int> Twice(int n) {
  co_await testing::NextTurn();
  co_return 2 * n;
}

LeanTask<int> Thrower() {
  co_await testing::NextTurn();
  throw std::runtime_error("inner failed");
}

// Results and exceptions travel up a chain of lean tasks that wait on their loop; the started
// task's frame is gone before its end is told, on the loop's thread.
TEST(LeanTask, NestedTasksHandBackResultsAndExceptions) {
  asio::io_context io;
  std::vector<std::string> seen;
  // Held by the frame alone, as a parameter: it goes with the frame, not with the body's end.
  auto held = std::make_shared<int>(0);
  const std::weak_ptr<int> frame = held;
  auto body = [](std::vector<std::string>* seen, std::shared_ptr<int>) -> LeanTask<void> {
    seen->push_back(std::to_string(co_await Twice(co_await Twice(5))));
    seen->push_back(co_await testing::AwaitCallback<std::string>(
        [](const asio::any_io_executor& loop, auto done) {
          asio::post(loop, [done]() mutable { done("callback"); });
        }));
    try {
      co_await Thrower();
    } catch (const std::exception& e) {
      seen->push_back(e.what());
    }
  };
  int ended = 0;
  bool frame_gone_when_told = false;
  std::thread::id told_on;
  auto start = std::make_shared<const LeanStart>(LeanStart{io.get_executor(), [&](auto failure) {
                                                             EXPECT_FALSE(failure);
                                                             frame_gone_when_told = frame.expired();
                                                             told_on = std::this_thread::get_id();
                                                             ++ended;
                                                           }});
  asio::post(io, [&] { Start(start, body(&seen, std::move(held))); });
  io.run();
  EXPECT_EQ(ended, 1);
  EXPECT_TRUE(frame_gone_when_told);
  EXPECT_EQ(told_on, std::this_thread::get_id());
  EXPECT_EQ(seen, (std::vector<std::string>{"20", "callback", "inner failed"}));
}

TEST(LeanTask, AnExceptionThatEscapesTheStartedTaskReachesDone) {
  asio::io_context io;
  std::exception_ptr failure;
  auto body = []() -> LeanTask<void> { co_await Thrower(); };
  auto start =
      std::make_shared<const LeanStart>(LeanStart{io.get_executor(), [&](auto e) { failure = e; }});
  asio::post(io, [&] { Start(start, body()); });
  io.run();
  ASSERT_TRUE(failure);
  EXPECT_THROW(std::rethrow_exception(failure), std::runtime_error);
}

}  // namespace
}  // namespace nimbora::runtime
