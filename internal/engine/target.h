#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/engine/records.h"
#include "internal/engine/settings.h"
#include "internal/engine/store.h"
#include "internal/runtime/context.h"
#include "internal/runtime/loop.h"

namespace nimbora::engine {

// Decodes a target-list body: the first JSON value only; keys matched without regard to case;
// null or missing members stay empty; any other type fails the whole list.
Result<std::vector<Target>> DecodeTargets(std::string_view body);

// Fetches the target list (two attempts) and reconciles the stored targets with it.
runtime::Task<Result<std::vector<Target>>> Download(const runtime::Context& ctx,
                                                    std::string serial_no,
                                                    std::shared_ptr<Store> db,
                                                    const CollectorSettings& collector,
                                                    Timings timings);

// Makes the targets table equal to `targets`. Fails only when the stored rows cannot be read.
runtime::Task<Result<void>> Save(const runtime::Context& ctx, std::shared_ptr<Store> db,
                                 std::vector<Target> targets);

}  // namespace nimbora::engine
