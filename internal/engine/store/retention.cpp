#include "internal/engine/store/retention.h"

#include "internal/engine/store/store.h"
#include "internal/engine/store/store_records.h"
#include "internal/shared/log.h"
#include "internal/shared/timeutil.h"

namespace nimbora::engine {
namespace {

Instant Cutoff() {
  Instant cutoff = shared::UTCNow();
  cutoff.time -= kRetentionAge;
  return cutoff;
}

// Rows deleted by one store job. An hour of a large agent's rows deleted at once would hold
// the store for seconds, failing the inserts and reads of a round queued behind it, and grow
// the write-ahead log to the size of that one transaction.
constexpr std::int64_t kPurgeBatch = 1000;

using DeleteBefore = Result<std::int64_t> (*)(Db&, const Instant&, std::int64_t);

// Deletes every row older than the cut-off, a batch per job, so that the jobs of other tasks
// queued meanwhile run between the batches. Gives the rows deleted, or the first failure.
runtime::Task<Result<std::int64_t>> DeleteInBatches(runtime::Context ctx, Store& store,
                                                    DeleteBefore delete_before) {
  const Instant cutoff = Cutoff();
  std::int64_t total = 0;
  for (;;) {
    StoreJob<std::int64_t> batch = [cutoff, delete_before](Db& db) {
      return delete_before(db, cutoff, kPurgeBatch);
    };
    auto deleted = co_await store.Run<std::int64_t>(ctx, std::move(batch));
    if (!deleted) co_return Fail(deleted.error());
    total += *deleted;
    if (*deleted < kPurgeBatch) co_return total;
  }
}

runtime::Task<void> Purge(runtime::Context ctx, Store& store) {
  co_await CleanupLogs(ctx, store);
  co_await CleanupMetrics(ctx, store);
}

}  // namespace

runtime::Task<void> CleanupLogs(runtime::Context ctx, Store& store) {
  auto deleted = co_await DeleteInBatches(std::move(ctx), store, DeleteAgentLogsBefore);
  if (!deleted) {
    NB_LOG("[ERROR] [log-cleanup] Failed deleting old logs: {}", deleted.error().message());
  } else if (*deleted > 0) {
    NB_LOG("[INFO] [log-cleanup] Deleted {} old log entries", *deleted);
  }
}

runtime::Task<void> CleanupMetrics(runtime::Context ctx, Store& store) {
  auto deleted = co_await DeleteInBatches(std::move(ctx), store, DeleteMetricsBefore);
  if (!deleted) {
    NB_LOG("[ERROR] [metric-cleanup] Failed deleting old metrics: {}", deleted.error().message());
  } else if (*deleted > 0) {
    NB_LOG("[INFO] [metric-cleanup] Deleted {} stale metrics", *deleted);
  }
}

runtime::Task<void> StartLogCleanupWorker(runtime::Context ctx, Store& store,
                                          runtime::Clock::duration period) {
  NB_LOG("[INFO] [log-cleanup] Log cleanup worker started");
  co_await runtime::RunPeriodically(
      ctx, period, runtime::FirstPass::kAfterOnePeriod, [&] { return Purge(ctx, store); },
      "retention");
  NB_LOG("[INFO] [log-cleanup] Log cleanup worker shutting down");
}

}  // namespace nimbora::engine
