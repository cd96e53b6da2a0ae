#include "internal/engine/checks/check.h"

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <utility>
#include <variant>

#include "internal/engine/checks/checks.h"
#include "internal/engine/checks/classify.h"
#include "internal/engine/store/eventlog.h"
#include "internal/engine/store/store_records.h"

namespace nimbora::engine {
namespace {

using namespace std::chrono_literals;

constexpr auto kLoadLimit = 10s;
constexpr auto kCheckBudget = 19s;
constexpr auto kSaveLimit = 3s;

// Out of the task's frame: what only a failure needs would otherwise be held by every waiting
// task.
void LogSaveFailure(Store& db, const Target& target, const Error& err) {
  LogEvent(db, kLevelError, kComponentDatabase, "Failed saving metric",
           fmt::format("targetID={} host={} type={} error={}", target.ID, target.Host, target.Type,
                       err.message()));
}

// An Asio task's attempt: it runs as a task of its own, and its end is told to the sink.
void SpawnAttempt(const asio::any_io_executor& loop, runtime::Task<CheckResult> check,
                  AttemptSink* sink) {
  asio::co_spawn(loop, std::move(check), [sink](std::exception_ptr failure, CheckResult result) {
    sink->Attempted(std::move(result), failure);
  });
}

CheckResult UnknownTypeResult() {
  CheckResult result;
  result.names = CheckResult::Names::kHost;
  result.error_msg = "Unknown target type";
  result.timestamp = shared::LocalNow();
  return result;
}

}  // namespace

void performCheck(const asio::any_io_executor& loop, const runtime::Context& ctx,
                  const Target& target, AttemptSink* sink) {
  if (target.Type == "dns") return SpawnAttempt(loop, DNSCheck(target, ctx), sink);
  if (target.Type == "http") return SpawnAttempt(loop, HTTPCheck(target, ctx), sink);
  if (target.Type == "ping") return PingCheck(loop, ctx, target, sink);
  if (target.Type == "port") return PortCheck(loop, ctx, target, sink);
  asio::post(loop, [sink] { sink->Attempted(UnknownTypeResult(), nullptr); });
}

RetryingCheck performCheckWithRetry(const runtime::Context& ctx, const Target& target,
                                    std::chrono::milliseconds pause) {
  return RetryingCheck(&performCheck, ctx, target, pause);
}

namespace {

// The metric is made on the store thread: a queued job then holds the result and a reference to
// the target, not the metric's nine texts (a round queues thousands of saves at once).
StoreJob<void> MetricInsert(const Target& target, CheckResult result) {
  // Made from a copy each time: a grouped job may run twice.
  return [&target, result = std::move(result)](Db& conn) {
    Metric row = MetricOf(target, result);
    return InsertMetric(conn, row);
  };
}

// The check's state and then the save's take turns in one place of the per-target task's frame,
// which a round holds for each of its thousands of targets at once.
struct Checking {
  Checking(const runtime::Context& ctx, const Target& target, std::chrono::milliseconds pause)
      : budget(runtime::WithTimeout(ctx, kCheckBudget)),
        attempts(performCheckWithRetry(budget.first, target, pause)) {}
  std::pair<runtime::Context, runtime::CancelFunc> budget;
  RetryingCheck attempts;
};

struct Saving {
  // The save has its own budget: a check that used up its 19 s must still be able to store.
  // A stop that comes now does not cut it short: the check has its result, and the stop
  // drains the store before the process ends.
  Saving(StoreJob<void> insert, Store& db)
      : budget(runtime::WithTimeout(runtime::Context::Background(), kSaveLimit)),
        call(db.LeanRun<void>(budget.first, std::move(insert), Store::Commit::kGrouped)) {}
  std::pair<runtime::Context, runtime::CancelFunc> budget;
  Store::LeanCall<void> call;
};

}  // namespace

// The round's list holds the target: the round awaits RunBurst, which returns only once every
// task has ended.
runtime::LeanTask<void> checkTarget(runtime::Context ctx, std::shared_ptr<Store> db,
                                    const Target& target, std::chrono::milliseconds pause,
                                    CheckObserver* observer) {
  std::variant<Checking, Saving> phase(std::in_place_type<Checking>, ctx, target, pause);
  auto& checking = std::get<Checking>(phase);
  CheckResult& result = co_await checking.attempts;
  checking.budget.second();
  if (observer != nullptr) observer->Checked(target, result);
  // The agent is stopping: the check was cut short, and what it found says nothing of the
  // target. It is neither stored nor reported as a store failure.
  if (ctx.Done()) co_return;

  // Taken out of the check's state before that state makes room for the save's.
  StoreJob<void> insert = MetricInsert(target, std::move(result));
  auto& saving = phase.emplace<Saving>(std::move(insert), *db);
  const Result<void>& saved = co_await saving.call;
  saving.budget.second();
  if (!saved) LogSaveFailure(*db, target, saved.error());
  if (observer != nullptr) observer->Saved(target, saved);
}

runtime::Task<bool> runCheckRound(runtime::Context ctx, std::shared_ptr<Store> db,
                                  Timings timings) {
  auto [load_ctx, cancel_load] = runtime::WithTimeout(ctx, kLoadLimit);
  StoreJob<std::vector<Target>> targets_job = [](Db& conn) { return SelectTargets(conn); };
  auto targets = co_await db->Run<std::vector<Target>>(load_ctx, std::move(targets_job));
  if (!targets) {
    LogEvent(*db, kLevelError, kComponentDatabase, "Failed to load targets",
             targets.error().message());
    cancel_load();
    co_return false;
  }
  // Thousands of checks start at once: spread over every core, they start and are read sooner.
  auto& list = *targets;
  std::function<runtime::LeanTask<void>(std::size_t)> check_one = [&](std::size_t i) {
    return checkTarget(ctx, db, list[i], timings.retry_pause);
  };
  co_await runtime::RunBurst(list.size(), std::move(check_one), std::string("check"));
  cancel_load();
  co_return true;
}

}  // namespace nimbora::engine
