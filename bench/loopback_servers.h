#pragma once

// Loopback peers for the round benchmark: TCP ports that accept, TCP ports that refuse, small
// HTTP/1.1 servers and DNS responders, all served by one thread of their own so the agent's
// event loop is measured alone.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/shared/error.h"

namespace nimbora::bench {

// Names below kDnsKnownZone resolve to kDnsKnownAddress (A only); every other name is
// answered NXDOMAIN. The responder is the development collector's.
inline constexpr const char* kDnsKnownZone = "up.bench.test";
inline constexpr const char* kDnsKnownAddress = "127.0.0.1";

// Paths of the HTTP servers: "/ok" answers 200, "/missing" 404, "/nohead" 405 to HEAD and 200
// to GET. Any other path answers 404.
inline constexpr const char* kHttpOkPath = "/ok";
inline constexpr const char* kHttpMissingPath = "/missing";
inline constexpr const char* kHttpNoHeadPath = "/nohead";

// The i-th (from 0) of the addresses 127.4.x.y, then 127.5.x.y and on, that nothing listens on:
// a ping to them is answered by the kernel.
std::string PingAddress(int i);

struct LoopbackOptions {
  // Listeners that accept and close at once, on 127.1.0.1, 127.1.0.2, ...
  int open_ports = 50;
  // Bound but not listening (a connect is refused), on 127.2.0.1, 127.2.0.2, ...
  int refused_ports = 50;
  // HTTP servers on 127.3.0.1, 127.3.0.2, ...
  int http_servers = 4;
  // DNS responders on free 127.0.0.x addresses from 127.0.0.150 on. The checks always ask
  // port 53 (which needs root); tests use 0 for an ephemeral port.
  int dns_servers = 1;
  std::uint16_t dns_port = 53;
};

struct Endpoint {
  std::string host;
  std::uint16_t port = 0;
};

struct LoopbackCounters {
  std::uint64_t tcp_accepted = 0;
  std::uint64_t http_connections = 0;
  std::uint64_t http_requests = 0;
  std::uint64_t dns_queries = 0;
  std::uint64_t accept_errors = 0;
};

class LoopbackServers {
 public:
  // Binds every socket on the calling thread (so a failure is reported here), then starts the
  // serving thread.
  [[nodiscard]] static Result<std::unique_ptr<LoopbackServers>> Start(
      const LoopbackOptions& options);
  ~LoopbackServers();  // stops serving and joins the thread
  LoopbackServers(const LoopbackServers&) = delete;
  LoopbackServers& operator=(const LoopbackServers&) = delete;

  const std::vector<Endpoint>& open_ports() const { return open_; }
  const std::vector<Endpoint>& refused_ports() const { return refused_; }
  const std::vector<Endpoint>& http_servers() const { return http_; }
  const std::vector<Endpoint>& dns_servers() const { return dns_; }

  LoopbackCounters counters() const;

  // CPU time (user + system) the serving thread has used so far. Blocks until that thread
  // gets to it.
  std::chrono::microseconds ThreadCpuTime();

  struct Impl;

 private:
  LoopbackServers();

  std::unique_ptr<Impl> impl_;
  std::vector<Endpoint> open_;
  std::vector<Endpoint> refused_;
  std::vector<Endpoint> http_;
  std::vector<Endpoint> dns_;
};

}  // namespace nimbora::bench
