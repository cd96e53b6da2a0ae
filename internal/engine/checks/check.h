#pragma once

#include <memory>

#include "internal/engine/checks/check_result.h"
#include "internal/engine/settings/settings.h"
#include "internal/engine/store/records.h"
#include "internal/engine/store/store.h"
#include "internal/runtime/context.h"
#include "internal/runtime/loop.h"

namespace nimbora::engine {

// Runs the check that the target's type names; an unknown type yields a result without
// network activity.
runtime::Task<CheckResult> performCheck(const runtime::Context& ctx, const Target& target);

// Up to three attempts sharing ctx's budget, `pause` apart; a success or a permanent failure
// ends them. The last attempt's result is returned.
runtime::Task<CheckResult> performCheckWithRetry(const runtime::Context& ctx, const Target& target,
                                                 std::chrono::milliseconds pause);

// Inserts one metric row within ctx.
runtime::Task<Result<void>> Save(Metric metric, const runtime::Context& ctx, Store& db);

// One round: read the targets, check all of them at once, store the metrics. Returns false
// when the targets could not be read (no upload follows then).
runtime::Task<bool> runCheckRound(runtime::Context ctx, std::shared_ptr<Store> db, Timings timings);

}  // namespace nimbora::engine
