/*
 * Deletes agent log rows and metrics older than a fixed age, on a direct call or repeatedly from a
 * timed worker. Each period the worker runs Purge, which cleans the logs and then the metrics;
 * either cleanup works out its own cut-off and sends a single delete job to the store. Errors end
 * as a log line, so a failed log cleanup does not keep the metrics from being cleaned.
 */
#include "internal/engine/retention.h"

#include "internal/engine/store.h"
#include "internal/engine/store_records.h"
#include "internal/shared/log.h"
#include "internal/shared/timeutil.h"

namespace nimbora::engine {
namespace {

Instant Cutoff() {
  Instant cutoff = shared::UTCNow();
  cutoff.time -= kRetentionAge;
  return cutoff;
}

runtime::Task<void> Purge(runtime::Context ctx, Store& store) {
  co_await CleanupLogs(ctx, store);
  co_await CleanupMetrics(ctx, store);
}

}  // namespace

runtime::Task<void> CleanupLogs(runtime::Context ctx, Store& store) {
  const Instant cutoff = Cutoff();
  // The cut-off is fixed before the job is queued and captured by value, so time spent waiting in
  // the queue does not move it.
  auto deleted = co_await store.Run<std::int64_t>(
      std::move(ctx), [cutoff](Db& db) { return DeleteAgentLogsBefore(db, cutoff); });
  if (!deleted) {
    NB_LOG("[ERROR] [log-cleanup] Failed deleting old logs: {}", deleted.error().message());
  } else if (*deleted > 0) {
    NB_LOG("[INFO] [log-cleanup] Deleted {} old log entries", *deleted);
  }
}

runtime::Task<void> CleanupMetrics(runtime::Context ctx, Store& store) {
  const Instant cutoff = Cutoff();
  auto deleted = co_await store.Run<std::int64_t>(
      std::move(ctx), [cutoff](Db& db) { return DeleteMetricsBefore(db, cutoff); });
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
