#include "internal/runtime/loop.h"

#include <algorithm>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <random>

#include "internal/runtime/lean_task.h"
#include "internal/shared/log.h"

namespace nimbora::runtime {

EventLoop::EventLoop() : work_(asio::make_work_guard(io_)) {}

EventLoop::~EventLoop() { Stop(); }

asio::any_io_executor EventLoop::executor() { return io_.get_executor(); }

void EventLoop::Start() {
  thread_ = std::thread([this] {
    // A handler that throws (an allocation failing while a round of many tasks starts, say)
    // would otherwise end the thread and with it the process. The loop takes up its work again
    // after the throw without a restart.
    for (;;) {
      try {
        io_.run();
        return;
      } catch (const std::exception& e) {
        NB_LOG("An event loop handler failed: {}", e.what());
      } catch (...) {
        NB_LOG("An event loop handler failed");
      }
    }
  });
}

void EventLoop::Stop() {
  work_.reset();
  io_.stop();
  if (thread_.joinable()) thread_.join();
}

namespace {

void LogFailure(const std::string& name, const std::exception_ptr& failure) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    NB_LOG("task {} failed: {}", name, e.what());
  } catch (...) {
    NB_LOG("task {} failed", name);
  }
}

}  // namespace

void Spawn(asio::any_io_executor executor, Task<void> task, std::string name, WaitGroup* group) {
  if (group != nullptr) group->Add();
  asio::co_spawn(executor, std::move(task),
                 [name = std::move(name), group](std::exception_ptr failure) {
                   LogFailure(name, failure);
                   if (group != nullptr) group->Done();
                 });
}

Task<void> RunBlocking(std::function<void()> work) {
  // Two threads: a signature that waits on a slow key provider still leaves one for the rest.
  static asio::thread_pool pool(2);
  auto home = co_await asio::this_coro::executor;
  co_await asio::post(pool.get_executor(), asio::use_awaitable);
  std::exception_ptr failure;
  try {
    work();
  } catch (...) {
    failure = std::current_exception();
  }
  co_await asio::post(home, asio::use_awaitable);
  if (failure) std::rethrow_exception(failure);
}

Task<void> RunPeriodically(const Context& ctx, Clock::duration period, FirstPass first,
                           std::function<Task<void>()> pass, std::string name) {
  Ticker ticker(co_await asio::this_coro::executor, period);
  bool due = first == FirstPass::kAtOnce;
  // No co_await in the loop condition: g++ 12 miscompiles a loop that resumes into an awaiting
  // condition, and the loop then spins without waiting.
  for (;;) {
    if (!due) {
      const bool ticked = co_await ticker.Next(ctx);
      if (!ticked) break;
    }
    due = false;
    try {
      co_await pass();
    } catch (...) {
      LogFailure(name, std::current_exception());
    }
  }
}

std::vector<asio::any_io_executor> BurstExecutors(const asio::any_io_executor& home) {
  // Beyond a few loops the single store thread, not the loops, limits a round.
  static constexpr unsigned kMaxLoops = 4;
  // Never destroyed: tasks of a round may still be ending on them while the process exits.
  static const auto* extra = [] {
    auto* loops = new std::vector<std::unique_ptr<EventLoop>>();
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 1; i < std::min(cores, kMaxLoops); ++i) {
      loops->push_back(std::make_unique<EventLoop>());
      loops->back()->Start();
    }
    return loops;
  }();
  std::vector<asio::any_io_executor> executors{home};
  for (const auto& loop : *extra) executors.push_back(loop->executor());
  return executors;
}

namespace {

// Starts a share's tasks a few at a time and queues the rest behind whatever became ready
// meanwhile: a task's network operation that completes while later tasks are still being
// started is then seen at once, not after the whole share, and its measured time stays true.
constexpr std::size_t kStartsPerTurn = 8;

void StartShare(std::shared_ptr<const LeanStart> start,
                std::shared_ptr<const std::vector<std::size_t>> share, std::size_t from,
                std::shared_ptr<std::function<LeanTask<void>(std::size_t)>> make) {
  const auto executor = start->executor;
  asio::post(executor, [start = std::move(start), share, from, make] {
    const std::size_t to = std::min(share->size(), from + kStartsPerTurn);
    for (std::size_t k = from; k < to; ++k) Start(start, (*make)((*share)[k]));
    if (to < share->size()) StartShare(start, share, to, make);
  });
}

}  // namespace

Task<void> RunBurst(std::size_t count, std::function<LeanTask<void>(std::size_t)> make,
                    std::string name) {
  if (count == 0) co_return;
  auto home = co_await asio::this_coro::executor;
  const auto executors = BurstExecutors(home);
  const std::size_t loops = std::min(executors.size(), count);
  // Shares drawn at random: a list ordered by kind (every fourth an HTTP check, say) would load
  // one loop with all of the costly ones under any fixed pattern.
  std::vector<std::vector<std::size_t>> shares(loops);
  std::minstd_rand pick(std::random_device{}());
  for (std::size_t i = 0; i < count; ++i) shares[pick() % loops].push_back(i);

  WaitGroup group(home);
  group.Add(static_cast<int>(count));
  // The starters and the tasks own copies of what they use: the last task may end, and this
  // frame with it, while a starter on another loop is still leaving its loop.
  auto shared_make = std::make_shared<std::function<LeanTask<void>(std::size_t)>>(std::move(make));
  auto shared_name = std::make_shared<const std::string>(std::move(name));
  WaitGroup* counted = &group;
  for (std::size_t loop = 0; loop < loops; ++loop) {
    if (shares[loop].empty()) continue;
    auto start = std::make_shared<const LeanStart>(
        LeanStart{executors[loop], [shared_name, counted](std::exception_ptr failure) {
                    LogFailure(*shared_name, failure);
                    counted->Done();
                  }});
    StartShare(std::move(start),
               std::make_shared<const std::vector<std::size_t>>(std::move(shares[loop])), 0,
               shared_make);
  }
  co_await group.Wait();
}

struct CancelScope::State {
  explicit State(asio::any_io_executor ex) : executor(ex), timer(ex) {}
  asio::any_io_executor executor;
  asio::cancellation_signal signal;
  asio::steady_timer timer;
  Registration registration;
  Reason reason = Reason::kNone;
  bool active = true;
  std::optional<Error> context_error;

  void Fire(Reason why, std::optional<Error> err) {
    if (!active || reason != Reason::kNone) return;
    reason = why;
    context_error = std::move(err);
    signal.emit(asio::cancellation_type::terminal);
  }
};

CancelScope::CancelScope(asio::any_io_executor executor, const Context& ctx,
                         std::optional<Clock::duration> limit)
    : state_(std::make_shared<State>(executor)) {
  const auto now = Clock::now();
  const auto ctx_deadline = ctx.Deadline();
  std::optional<Clock::time_point> expiry;
  Reason expiry_reason = Reason::kLimit;
  if (limit) expiry = now + *limit;
  if (ctx_deadline && (!expiry || *ctx_deadline <= *expiry)) {
    expiry = ctx_deadline;
    expiry_reason = Reason::kContext;
  }
  if (expiry) {
    state_->timer.expires_at(*expiry);
    state_->timer.async_wait([state = state_, expiry_reason, ctx](const std::error_code& ec) {
      if (ec) return;
      state->Fire(expiry_reason,
                  expiry_reason == Reason::kContext ? ctx.Err() : std::optional<Error>());
    });
  }
  // The cancel may come from any thread; the signal belongs to the loop's thread.
  state_->registration = ctx.OnCancel([weak = std::weak_ptr<State>(state_)](const Error& why) {
    auto state = weak.lock();
    if (!state) return;
    asio::post(state->executor, [state, why] { state->Fire(Reason::kContext, why); });
  });
}

CancelScope::~CancelScope() {
  state_->active = false;
  state_->timer.cancel();
  state_->registration.Reset();
}

asio::cancellation_slot CancelScope::slot() { return state_->signal.slot(); }

CancelScope::Reason CancelScope::reason() const { return state_->reason; }

std::optional<Error> CancelScope::ContextError() const { return state_->context_error; }

// One timer, set to whichever comes first of the wake-up and the context's deadline, and woken
// early by a cancel: thousands of checks sleep between their attempts at once, and a cancel
// scope's second timer and state would cost each of them several hundred bytes more.
std::shared_ptr<asio::steady_timer> ArmSleep(const asio::any_io_executor& executor,
                                             const Context& ctx, Clock::duration duration,
                                             Registration& registration) {
  const auto now = Clock::now();
  const auto wake = CoalescedWake(now + std::min(duration, Clock::time_point::max() - now));
  const auto deadline = ctx.Deadline();
  auto timer =
      std::make_shared<asio::steady_timer>(executor, deadline ? std::min(wake, *deadline) : wake);
  // The cancel may come from any thread; the timer belongs to the loop's thread.
  registration = ctx.OnCancel([weak = std::weak_ptr<asio::steady_timer>(timer)](const Error&) {
    if (auto timer = weak.lock()) asio::post(timer->get_executor(), [timer] { timer->cancel(); });
  });
  return timer;
}

Task<bool> SleepFor(const Context& ctx, Clock::duration duration) {
  if (ctx.Done()) co_return false;
  Registration registration;
  auto timer = ArmSleep(co_await asio::this_coro::executor, ctx, duration, registration);
  co_await timer->async_wait(kUseTuple);
  co_return !ctx.Done();
}

Clock::time_point CoalescedWake(Clock::time_point at) {
  if (at > Clock::time_point::max() - std::chrono::milliseconds(1)) return at;
  return std::chrono::ceil<std::chrono::milliseconds>(at);
}

Ticker::Ticker(asio::any_io_executor executor, Clock::duration period)
    : executor_(executor), period_(period), next_(Clock::now() + period) {}

Task<bool> Ticker::Next(const Context& ctx) {
  if (ctx.Done()) co_return false;
  const auto now = Clock::now();
  if (now < next_) {
    CancelScope scope(executor_, ctx);
    asio::steady_timer timer(executor_, next_);
    auto [ec] = co_await timer.async_wait(asio::bind_cancellation_slot(scope.slot(), kUseTuple));
    if (ec || ctx.Done()) co_return false;
    next_ += period_;
    co_return true;
  }
  // Late: the one pending tick is delivered now, and every tick missed beyond it is dropped.
  const auto missed = (now - next_) / period_;
  next_ += period_ * (missed + 1);
  co_return true;
}

WaitGroup::WaitGroup(asio::any_io_executor executor) : timer_(executor) {
  timer_.expires_at(Clock::time_point::max());
}

void WaitGroup::Done() {
  asio::dispatch(timer_.get_executor(), [this] {
    if (--count_ == 0) timer_.cancel();
  });
}

Task<void> WaitGroup::Wait() {
  while (count_ > 0) {
    co_await timer_.async_wait(kUseTuple);
    timer_.expires_at(Clock::time_point::max());
  }
}

}  // namespace nimbora::runtime
