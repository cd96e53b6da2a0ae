#include "internal/runtime/loop.h"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "internal/runtime/lean_task.h"
#include "internal/runtime/testing/lean_testing.h"

namespace nimbora::runtime {
namespace {

using namespace std::chrono_literals;

// Runs one coroutine to its end on a fresh io_context.
template <typename T>
T RunTask(asio::io_context& io, Task<T> task) {
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return future.get();
}

TEST(CancelScope, ContextDeadlineEndsAnAwaitedSocketRead) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket client(io), server(io);
  client.connect(acceptor.local_endpoint());
  acceptor.accept(server);

  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  const auto started = Clock::now();
  auto [reason, err] = RunTask(io, [&]() -> Task<std::pair<CancelScope::Reason, std::string>> {
    CancelScope scope(io.get_executor(), ctx);
    char byte;
    auto [ec, n] = co_await client.async_read_some(
        asio::buffer(&byte, 1), asio::bind_cancellation_slot(scope.slot(), kUseTuple));
    EXPECT_EQ(ec, asio::error::operation_aborted);
    co_return std::pair{scope.reason(),
                        scope.ContextError() ? scope.ContextError()->message() : std::string()};
  }());
  EXPECT_EQ(reason, CancelScope::Reason::kContext);
  EXPECT_EQ(err, "context deadline exceeded");
  EXPECT_LT(Clock::now() - started, 2s);
  cancel();
}

TEST(CancelScope, OwnLimitIsToldApartFromCancel) {
  asio::io_context io;
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto reason = RunTask(io, [&]() -> Task<CancelScope::Reason> {
    CancelScope scope(io.get_executor(), ctx, 20ms);
    asio::steady_timer timer(io, 1h);
    co_await timer.async_wait(asio::bind_cancellation_slot(scope.slot(), kUseTuple));
    co_return scope.reason();
  }());
  EXPECT_EQ(reason, CancelScope::Reason::kLimit);

  asio::io_context io2;
  std::thread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  bool slept = RunTask(io2, SleepFor(ctx, 1h));
  canceller.join();
  EXPECT_FALSE(slept);
}

TEST(SleepFor, WakesAtTheEarlierOfItsDurationAndTheContextsDeadline) {
  struct Case {
    const char* name;
    Clock::duration sleep;
    std::optional<Clock::duration> deadline;
    bool slept;
    Clock::duration at_least;
  };
  const Case cases[] = {
      {"short sleep, no deadline", 20ms, std::nullopt, true, 20ms},
      {"short sleep, later deadline", 20ms, 10s, true, 20ms},
      {"long sleep, deadline first", 1h, 30ms, false, 30ms},
      {"endless sleep, deadline first", Clock::duration::max(), 30ms, false, 30ms},
      {"deadline passed already", 1h, 0ms, false, 0ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto [ctx, cancel] = c.deadline ? WithTimeout(Context::Background(), *c.deadline)
                                    : WithCancel(Context::Background());
    const auto started = Clock::now();
    const bool slept = RunTask(io, SleepFor(ctx, c.sleep));
    const auto took = Clock::now() - started;
    EXPECT_EQ(slept, c.slept);
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, c.at_least + 2s);
    cancel();
  }
}

TEST(CoalescedWake, MovesUpToTheNextWholeMillisecondWithoutOverflow) {
  const Clock::time_point whole(1234ms);
  const Clock::time_point max = Clock::time_point::max();
  const std::pair<Clock::time_point, Clock::time_point> cases[] = {
      {whole, whole},
      {whole + 1ns, whole + 1ms},
      {whole + 999us, whole + 1ms},
      {max - 500us, max - 500us},
      {max, max},
  };
  for (const auto& [at, want] : cases) {
    EXPECT_EQ(CoalescedWake(at), want) << at.time_since_epoch().count();
  }
}

TEST(Ticker, LateReaderGetsOnePendingTickThenKeepsRhythm) {
  asio::io_context io;
  auto ctx = Context::Background();
  auto gaps = RunTask(io, [&]() -> Task<std::vector<Clock::duration>> {
    Ticker ticker(io.get_executor(), 50ms);
    std::vector<Clock::duration> waits;
    co_await ticker.Next(ctx);
    // A run that outlasts three periods.
    std::this_thread::sleep_for(170ms);
    for (int i = 0; i < 2; ++i) {
      const auto before = Clock::now();
      co_await ticker.Next(ctx);
      waits.push_back(Clock::now() - before);
    }
    co_return waits;
  }());
  EXPECT_LT(gaps[0], 10ms);  // the pending tick, at once
  EXPECT_GT(gaps[1], 10ms);  // no backlog: the next one waits for the rhythm
  EXPECT_LT(gaps[1], 60ms);
}

// A pass that fails in every way a pass can: by throwing at once, and by throwing after it
// waited. The third pass ends the context.
Task<void> FailingPass(int* passes, const CancelFunc* cancel) {
  const int pass = ++*passes;
  if (pass == 1) throw std::runtime_error("first pass broke");
  co_await SleepFor(Context::Background(), 1ms);
  if (pass == 3) (*cancel)();
  throw std::logic_error("later pass broke");
}

TEST(RunPeriodically, APassThatThrowsIsLoggedAndTheTaskGoesOnAtItsNextTick) {
  for (const FirstPass first : {FirstPass::kAtOnce, FirstPass::kAfterOnePeriod}) {
    SCOPED_TRACE(first == FirstPass::kAtOnce ? "first at once" : "first after one period");
    asio::io_context io;
    auto [ctx, cancel] = WithCancel(Context::Background());
    int passes = 0;
    ::testing::internal::CaptureStdout();
    const auto started = Clock::now();
    RunTask(io, RunPeriodically(
                    ctx, 20ms, first, [&] { return FailingPass(&passes, &cancel); }, "probe"));
    const auto took = Clock::now() - started;
    const std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(passes, 3);
    // Three passes take two periods after the first one, whenever that comes.
    EXPECT_GE(took, first == FirstPass::kAtOnce ? 40ms : 60ms);
    EXPECT_NE(log.find("task probe failed: first pass broke"), std::string::npos) << log;
    EXPECT_NE(log.find("task probe failed: later pass broke"), std::string::npos) << log;
  }
}

TEST(EventLoop, AHandlerThatThrowsIsLoggedAndTheLoopRunsOn) {
  EventLoop loop;
  ::testing::internal::CaptureStdout();
  loop.Start();
  asio::post(loop.executor(), [] { throw std::runtime_error("out of room"); });
  auto later = asio::post(loop.executor(), asio::use_future([] { return 7; }));
  ASSERT_EQ(later.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(later.get(), 7);
  loop.Stop();
  EXPECT_NE(
      ::testing::internal::GetCapturedStdout().find("An event loop handler failed: out of room"),
      std::string::npos);
}

// Coroutine parameters live in the frame; lambda captures would not outlive the Spawn call.
Task<void> FinishAfter(Clock::duration delay, int* finished, WaitGroup* group) {
  co_await SleepFor(Context::Background(), delay);
  ++*finished;
  group->Done();
}

TEST(WaitGroup, WaitsForEverySpawnedTask) {
  asio::io_context io;
  int finished = 0;
  RunTask(io, [&]() -> Task<void> {
    WaitGroup group(io.get_executor());
    for (int i = 0; i < 100; ++i) {
      group.Add();
      Spawn(io.get_executor(), FinishAfter(std::chrono::milliseconds(i % 7), &finished, &group),
            "test");
    }
    co_await group.Wait();
    EXPECT_EQ(finished, 100);
  }());
  EXPECT_EQ(finished, 100);
}

// Notes which thread ran it, after a pause that lets the other tasks of the burst start.
LeanTask<void> NoteThread(std::size_t i, std::vector<std::thread::id>* threads) {
  for (std::size_t turn = 0; turn < i % 5; ++turn) co_await testing::NextTurn();
  (*threads)[i] = std::this_thread::get_id();
  if (i % 10 == 3) throw std::runtime_error("escaped");  // logged, still counted as finished
}

TEST(RunBurst, RunsEveryTaskOverTheLoopsAndWaitsForAll) {
  asio::io_context io;
  constexpr std::size_t kTasks = 400;
  std::vector<std::thread::id> threads(kTasks);
  std::set<std::thread::id> seen;
  RunTask(io, [&]() -> Task<void> {
    std::function<LeanTask<void>(std::size_t)> make = [&](std::size_t i) {
      return NoteThread(i, &threads);
    };
    co_await RunBurst(kTasks, std::move(make), std::string("burst test"));
    // Every task has finished by now, on one of the burst's loops.
    for (const auto id : threads) seen.insert(id);
    EXPECT_EQ(seen.count(std::thread::id()), 0u);
  }());
  const std::size_t loops = BurstExecutors(io.get_executor()).size();
  EXPECT_EQ(seen.size(), loops);
  EXPECT_EQ(seen.count(std::this_thread::get_id()), 1u);  // the caller's loop takes a share
}

// How many burst tasks each event loop has started so far, and for each task, how many its loop
// had started when the task resumed.
struct StartsSeen {
  std::mutex mutex;
  std::map<std::thread::id, std::size_t> started;
  struct Resumed {
    std::thread::id loop;
    std::size_t started_on_loop = 0;
  };
  std::vector<Resumed> resumed;

  std::size_t StartedHere() {
    std::lock_guard lock(mutex);
    return started[std::this_thread::get_id()];
  }
};

LeanTask<void> NoteStartsBeforeResuming(std::size_t i, StartsSeen* seen) {
  {
    std::lock_guard lock(seen->mutex);
    ++seen->started[std::this_thread::get_id()];
  }
  // An operation that is complete at once: the task may go on as soon as its loop looks.
  co_await testing::NextTurn();
  seen->resumed[i] = StartsSeen::Resumed{std::this_thread::get_id(), seen->StartedHere()};
}

TEST(RunBurst, EarlyCompletionsAreSeenWhileLaterTasksAreStillStarting) {
  // A loop that started its whole share before looking at completions would make every early
  // finisher wait for the last start, and what the task measured would include that wait.
  asio::io_context io;
  constexpr std::size_t kTasks = 2000;
  StartsSeen seen;
  seen.resumed.resize(kTasks);
  RunTask(io, [&]() -> Task<void> {
    std::function<LeanTask<void>(std::size_t)> make = [&](std::size_t i) {
      return NoteStartsBeforeResuming(i, &seen);
    };
    co_await RunBurst(kTasks, std::move(make), std::string("burst test"));
  }());
  std::map<std::thread::id, std::size_t> share;
  std::map<std::thread::id, std::size_t> fewest_started;
  for (const auto& r : seen.resumed) {
    ++share[r.loop];
    auto [it, first] = fewest_started.emplace(r.loop, r.started_on_loop);
    if (!first) it->second = std::min(it->second, r.started_on_loop);
  }
  for (const auto& [loop, tasks] : share) {
    EXPECT_LT(fewest_started[loop], tasks / 10) << "a loop with " << tasks << " tasks";
  }
}

TEST(RunBurst, NoTasksReturnsAtOnce) {
  asio::io_context io;
  bool made = false;
  RunTask(io, [&]() -> Task<void> {
    std::function<LeanTask<void>(std::size_t)> make = [&](std::size_t) -> LeanTask<void> {
      made = true;
      co_return;
    };
    co_await RunBurst(0, std::move(make), std::string("empty burst"));
  }());
  EXPECT_FALSE(made);
}

}  // namespace
}  // namespace nimbora::runtime
