#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/engine/settings/settings.h"
#include "internal/engine/store/records.h"
#include "internal/engine/store/store.h"
#include "internal/runtime/context.h"
#include "internal/runtime/loop.h"

namespace nimbora::engine {

// The longest target list taken from the collector. Each target costs memory and store work at
// every step (decoding, the reconcile, each check round); one agent is built for ten thousand,
// and a list far beyond that, such as a body of nothing but empty objects, is refused whole.
inline constexpr std::size_t kMaxTargets = 100000;

// The longest text (a member name or value) of a target list; a target's texts are addresses
// and names, and a megabyte is far beyond any of them.
inline constexpr std::size_t kMaxTextLength = 1024 * 1024;

// Decodes a target-list body: the first JSON value only; keys matched without regard to case;
// null or missing members stay empty; any other type fails the whole list, as does a list
// longer than kMaxTargets or with a text longer than kMaxTextLength. Bytes that are not valid
// UTF-8 become U+FFFD.
Result<std::vector<Target>> DecodeTargets(std::string_view body);

// Fetches the target list (two attempts) and reconciles the stored targets with it.
runtime::Task<Result<std::vector<Target>>> Download(const runtime::Context& ctx,
                                                    std::string serial_no,
                                                    std::shared_ptr<Store> db,
                                                    const CollectorSettings& collector,
                                                    Timings timings);

// Makes the targets table equal to `targets`. Fails only when the stored rows cannot be read.
runtime::Task<Result<void>> Save(const runtime::Context& ctx, std::shared_ptr<Store> db,
                                 const std::vector<Target>& targets);

}  // namespace nimbora::engine
