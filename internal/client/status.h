#pragma once

#include <chrono>
#include <string>

#include "internal/runtime/context.h"
#include "internal/shared/error.h"

namespace nimbora::client {

// The console's own copy of the agent's status record; members in the order of its JSON form.
struct Status {
  bool IsRegistered = false;
  bool IsConnected = false;
  std::string ProbeSerialNo;
  std::string ProbeVersion;
  std::string Uptime;
  friend bool operator==(const Status&, const Status&) = default;
};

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
