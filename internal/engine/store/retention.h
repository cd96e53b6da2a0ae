#pragma once

#include <chrono>

#include "internal/runtime/context.h"
#include "internal/runtime/loop.h"

namespace nimbora::engine {

class Store;

inline constexpr std::chrono::hours kRetentionPeriod{1};
inline constexpr std::chrono::hours kRetentionAge{24};

// One purge of events (by created_at) and of metrics (by timestamp) older than 24 hours, under
// ctx. Each writes its line to the text log when it deleted something or failed.
runtime::Task<void> CleanupLogs(runtime::Context ctx, Store& store);
runtime::Task<void> CleanupMetrics(runtime::Context ctx, Store& store);

// The retention task: purges once per period, the first time one period after it starts, until
// ctx ends. The store must outlive it.
runtime::Task<void> StartLogCleanupWorker(runtime::Context ctx, Store& store,
                                          runtime::Clock::duration period = kRetentionPeriod);

}  // namespace nimbora::engine
