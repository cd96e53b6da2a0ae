#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/runtime/context.h"

namespace nimbora::runtime {

template <typename T = void>
using Task = asio::awaitable<T>;

// Completion token that hands errors back as values: `auto [ec, n] = co_await op(kUseTuple);`.
inline constexpr auto kUseTuple = asio::experimental::as_tuple(asio::use_awaitable);

// The one event loop of the agent: every worker and every per-target check runs on its thread.
class EventLoop {
 public:
  EventLoop();
  ~EventLoop();  // stops the loop and joins its thread
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  asio::any_io_executor executor();
  asio::io_context& io_context() { return io_; }
  void Start();  // runs the loop on its own thread until Stop
  void Stop();

 private:
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;
};

class WaitGroup;
template <typename T>
class LeanTask;

// Starts a task that runs on its own; an exception escaping it is written to the text log with
// the task's name instead of ending the process. With a group, the task is counted in it until
// it ends (Spawn then runs on the group's executor).
void Spawn(asio::any_io_executor executor, Task<void> task, std::string name,
           WaitGroup* group = nullptr);

// Runs work on a thread of a small pool kept for blocking calls (a key provider's signature,
// the decoding of a large body, host facts read from files), and resumes the caller on its
// own executor once work has returned.
Task<void> RunBlocking(std::function<void()> work);

// The executors a burst of independent tasks is spread over, `home` first, then one more event
// loop for every further core (a few at most), started on first use and kept until the process
// ends.
std::vector<asio::any_io_executor> BurstExecutors(const asio::any_io_executor& home);

// Runs make(0) ... make(count - 1) as concurrent tasks spread over BurstExecutors and returns
// once every one has finished. Each loop makes and starts its own share, so the starts run in
// parallel too, a few at a time between the completions the loop handles. `make` is called on the
// loop that runs the task it makes, concurrently for different indexes; a task runs on that loop
// from start to end and may share with the caller only state that is safe across threads. An
// exception escaping a task is written to the text log with `name`.
Task<void> RunBurst(std::size_t count, std::function<LeanTask<void>(std::size_t)> make,
                    std::string name);

// Ends an awaited Asio operation when the context ends or, if given, when the operation's own
// time limit passes, whichever comes first. Bind the operation's completion token to slot();
// once it completes with operation_aborted, Reason() tells which limit cut it.
//
//   CancelScope scope(ex, ctx, std::chrono::seconds(5));
//   auto [ec] = co_await socket.async_connect(
//       endpoint, asio::bind_cancellation_slot(scope.slot(), kUseTuple));
class CancelScope {
 public:
  enum class Reason { kNone, kContext, kLimit };

  CancelScope(asio::any_io_executor executor, const Context& ctx,
              std::optional<Clock::duration> limit = std::nullopt);
  ~CancelScope();
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

  asio::cancellation_slot slot();
  Reason reason() const;
  // The context's error when the context ended the operation.
  std::optional<Error> ContextError() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Waits for the duration (up to a millisecond more: see CoalescedWake); false when the context
// ended first.
Task<bool> SleepFor(const Context& ctx, Clock::duration duration);

// The timer of SleepFor: due at the end of the duration or at the context's deadline, whichever
// comes first, and cancelled when the context is (the registration keeps that watch until it is
// reset).
std::shared_ptr<asio::steady_timer> ArmSleep(const asio::any_io_executor& executor,
                                             const Context& ctx, Clock::duration duration,
                                             Registration& registration);

// A wake-up time moved up to the next whole millisecond, for timers that thousands of tasks set a
// moment apart: each distinct expiry costs the loop a wake of its own, while those on one
// millisecond expire together. For waits where a millisecond late does not matter.
Clock::time_point CoalescedWake(Clock::time_point at);

// A periodic timer with one pending tick at most: a late reader gets one tick at once, and the
// ticks it missed beyond that are dropped; the rhythm stays anchored at the start time.
class Ticker {
 public:
  Ticker(asio::any_io_executor executor, Clock::duration period);
  // Waits for the next tick; false when the context ended first.
  Task<bool> Next(const Context& ctx);

 private:
  asio::any_io_executor executor_;
  Clock::duration period_;
  Clock::time_point next_;
};

// The body of a periodic task: runs `pass` once per tick of a Ticker of `period` until ctx ends,
// the first time at once or after one period. Passes never overlap. An exception escaping a pass
// is written to the text log with `name` and the task goes on at its next tick: no failure of
// one pass may end a task that the agent needs for as long as it runs.
enum class FirstPass { kAtOnce, kAfterOnePeriod };
Task<void> RunPeriodically(const Context& ctx, Clock::duration period, FirstPass first,
                           std::function<Task<void>()> pass, std::string name);

// Counts running tasks; Wait returns once the count is back at zero. Add and Wait run on the
// executor given at construction; Done may be called from any thread.
class WaitGroup {
 public:
  explicit WaitGroup(asio::any_io_executor executor);
  void Add(int n = 1) { count_ += n; }
  void Done();
  Task<void> Wait();

 private:
  int count_ = 0;
  asio::steady_timer timer_;
};

}  // namespace nimbora::runtime
