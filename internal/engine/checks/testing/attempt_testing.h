#pragma once

// Attempts of checks run to their end as the round's task awaits them. Test code only.

#include "internal/engine/checks/attempt.h"
#include "internal/netio/testing/netio_testing.h"
#include "internal/runtime/testing/lean_testing.h"

namespace nimbora::engine::testing {

// One attempt on a loop of its own, in the calling thread.
inline CheckResult RunAttempt(BeginAttempt begin, const Target& target,
                              const runtime::Context& ctx) {
  return netio::testing::RunTask(runtime::testing::LeanOf(CheckAttempt(begin, ctx, target)));
}

}  // namespace nimbora::engine::testing
