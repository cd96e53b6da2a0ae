#pragma once

#include <chrono>
#include <string>

#include "internal/runtime/context.h"
#include "internal/shared/error.h"
#include "internal/shared/status_record.h"

namespace nimbora::client {

// The agent's status record, as the console reads it.
using Status = shared::StatusRecord;

// The settings of one HTTP client: the time that one exchange may take in all (connecting,
// sending, waiting for the reply and reading its body).
struct HttpClient {
  std::chrono::milliseconds timeout;
};

// Asks the local agent for its status, with a client of its own limited to 5 seconds.
Result<Status> GetStatus(const runtime::Context& ctx);

// One GET of url with the given client. Every failure carries one of five fixed prefixes and
// keeps its cause attached.
Result<Status> getStatus(const runtime::Context& ctx, const std::string& url,
                         const HttpClient& client);

}  // namespace nimbora::client
