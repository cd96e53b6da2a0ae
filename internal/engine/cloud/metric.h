#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/engine/settings/settings.h"
#include "internal/engine/store/records.h"
#include "internal/engine/store/store.h"
#include "internal/runtime/context.h"
#include "internal/runtime/loop.h"

namespace nimbora::engine {

// The upload body of a batch: a JSON array of objects with ten keys in a fixed order.
std::string MetricsJSON(const std::vector<Metric>& batch);
// One gzip stream (RFC 1952) at the default level.
Result<std::string> Gzip(std::string_view data);

// Uploads the oldest stored metrics (at most 250) and deletes them once accepted.
runtime::Task<Result<void>> UploadBatch(const runtime::Context& ctx, std::shared_ptr<Store> db,
                                        const CollectorSettings& collector, Timings timings);

// Uploads batch after batch until the table is empty, a batch fails or ctx ends.
runtime::Task<void> UploadLoop(const runtime::Context& ctx, std::shared_ptr<Store> db,
                               CollectorSettings collector, Timings timings);

}  // namespace nimbora::engine
