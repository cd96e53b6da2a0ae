#pragma once

#include <memory>

#include "internal/engine/checks/attempt.h"
#include "internal/engine/checks/check_result.h"
#include "internal/engine/settings/settings.h"
#include "internal/engine/store/records.h"
#include "internal/engine/store/store.h"
#include "internal/runtime/context.h"
#include "internal/runtime/lean_task.h"
#include "internal/runtime/loop.h"

namespace nimbora::engine {

// Starts one attempt of the check that the target's type names, as BeginAttempt describes; an
// unknown type ends without network activity.
void performCheck(const asio::any_io_executor& loop, const runtime::Context& ctx,
                  const Target& target, AttemptSink* sink);

// Up to three attempts sharing ctx's budget, `pause` apart; a success or a permanent failure
// ends them. The last attempt's result is awaited.
RetryingCheck performCheckWithRetry(const runtime::Context& ctx, const Target& target,
                                    std::chrono::milliseconds pause);

// Told by a round's per-target task what became of its target (the round benchmark's figures).
class CheckObserver {
 public:
  virtual void Checked(const Target& target, const CheckResult& result) = 0;
  virtual void Saved(const Target& target, const Result<void>& saved) = 0;

 protected:
  ~CheckObserver() = default;
};

// A round's per-target task: the target's attempts within its budget, then the save of its
// metric. It refers to the target, which must outlive it.
runtime::LeanTask<void> checkTarget(runtime::Context ctx, std::shared_ptr<Store> db,
                                    const Target& target, std::chrono::milliseconds pause,
                                    CheckObserver* observer = nullptr);

// One round: read the targets, check all of them at once, store the metrics. Returns false
// when the targets could not be read (no upload follows then).
runtime::Task<bool> runCheckRound(runtime::Context ctx, std::shared_ptr<Store> db, Timings timings);

}  // namespace nimbora::engine
