#pragma once

#include <string>

#include "internal/shared/status_record.h"

namespace nimbora::engine {

// The record the local status API answers with.
using Status = shared::StatusRecord;

// The status as of now, from the registration state and the agent's uptime only: it never
// touches the store, so it cannot fail or wait.
Status CurrentStatus();

// Compact JSON with the record's keys in their order.
std::string ToJSON(const Status& status);

}  // namespace nimbora::engine
