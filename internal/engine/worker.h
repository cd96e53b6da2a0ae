#pragma once

#include <memory>

#include "internal/engine/settings/settings.h"
#include "internal/engine/store/store.h"
#include "internal/runtime/context.h"
#include "internal/runtime/loop.h"

namespace nimbora::engine {

// Every 30 s while registered, the first 45 s after the start: one check round, then the upload
// pass.
runtime::Task<void> checkTargetsWorker(runtime::Context ctx, std::shared_ptr<Store> db,
                                       CollectorSettings collector, Timings timings);

// At once and every 30 s while registered, connected and with a serial number: one download
// pass of the target list.
runtime::Task<void> downloadTargetsWorker(runtime::Context ctx, std::shared_ptr<Store> db,
                                          CollectorSettings collector, Timings timings);

// At once and every 30 s: one call home.
runtime::Task<void> probeCallHomeWorker(runtime::Context ctx, std::shared_ptr<Store> db,
                                        CollectorSettings collector, Timings timings);

}  // namespace nimbora::engine
