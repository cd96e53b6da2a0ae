#include "internal/engine/checks/check.h"

#include <fmt/format.h>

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
constexpr int kAttempts = 3;

// Out of the task's frame: what only a failure needs would otherwise be held by every waiting
// task.
void LogSaveFailure(Store& db, const Target& target, const Error& err) {
  LogEvent(db, kLevelError, kComponentDatabase, "Failed saving metric",
           fmt::format("targetID={} host={} type={} error={}", target.ID, target.Host, target.Type,
                       err.message()));
}

// The task refers to its target in the round's list: the round awaits RunBurst, which returns
// only once every task has ended, so the list outlives them all (as RunBurst's own wait group,
// which the tasks count down, outlives them).
runtime::Task<void> checkTarget(runtime::Context ctx, std::shared_ptr<Store> db,
                                const Target& target, std::chrono::milliseconds pause) {
  auto [check_ctx, cancel_check] = runtime::WithTimeout(ctx, kCheckBudget);
  CheckResult result = co_await performCheckWithRetry(check_ctx, target, pause);
  cancel_check();
  // The agent is stopping: the check was cut short, and what it found says nothing of the
  // target. It is neither stored nor reported as a store failure.
  if (ctx.Done()) co_return;

  // The save has its own budget: a check that used up its 19 s must still be able to store.
  // A stop that comes now does not cut it short: the check has its result, and the stop
  // drains the store before the process ends.
  auto [save_ctx, cancel_save] = runtime::WithTimeout(runtime::Context::Background(), kSaveLimit);
  // Made apart from the co_await: g++ 12 may destroy a temporary of an awaited expression twice.
  auto save = Save(MetricOf(target, std::move(result)), save_ctx, *db);
  auto saved = co_await std::move(save);
  cancel_save();
  if (!saved) LogSaveFailure(*db, target, saved.error());
}

// Kept apart so that the common case needs no coroutine frame of its own.
runtime::Task<CheckResult> unknownTypeCheck() {
  CheckResult result;
  result.names = CheckResult::Names::kHost;
  result.error_msg = "Unknown target type";
  result.timestamp = shared::LocalNow();
  co_return result;
}

}  // namespace

// Not a coroutine: it hands back the chosen check's own task, so no frame of this function stays
// alive for the check's whole run (thousands run at once). The task refers to the caller's target.
runtime::Task<CheckResult> performCheck(const runtime::Context& ctx, const Target& target) {
  if (target.Type == "dns") return DNSCheck(target, ctx);
  if (target.Type == "http") return HTTPCheck(target, ctx);
  if (target.Type == "ping") return PingCheck(target, ctx);
  if (target.Type == "port") return PortCheck(target, ctx);
  return unknownTypeCheck();
}

runtime::Task<CheckResult> performCheckWithRetry(const runtime::Context& ctx, const Target& target,
                                                 std::chrono::milliseconds pause) {
  // Each attempt's result is made in place: a result kept across the attempts and assigned from
  // each would cost every one of thousands of waiting frames a second copy.
  for (int attempt = 1;; ++attempt) {
    CheckResult result = co_await performCheck(ctx, target);
    if (result.status == 1 || isPermanentFailure(result.error_code) || attempt == kAttempts) {
      co_return result;
    }
    if (!co_await runtime::SleepFor(ctx, pause)) co_return result;
  }
}

// Not a coroutine: the store's own task is handed back, so a queued save costs no frame of this
// function. The metric moves into the job, the one copy that waits for the store.
runtime::Task<Result<void>> Save(Metric metric, const runtime::Context& ctx, Store& db) {
  StoreJob<void> insert = [row = std::move(metric)](Db& conn) mutable {
    return InsertMetric(conn, row);
  };
  return db.Run<void>(ctx, std::move(insert), Store::Commit::kGrouped);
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
  std::function<runtime::Task<void>(std::size_t)> check_one = [&](std::size_t i) {
    return checkTarget(ctx, db, list[i], timings.retry_pause);
  };
  co_await runtime::RunBurst(list.size(), std::move(check_one), std::string("check"));
  cancel_load();
  co_return true;
}

}  // namespace nimbora::engine
