#pragma once

#include <asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "internal/runtime/loop.h"
#include "internal/shared/error.h"

namespace nimbora::netio {

// Privileged runs use a raw ICMP socket; unprivileged runs an ICMP datagram socket, which the
// system may forbid (on Linux, net.ipv4.ping_group_range).
enum class EchoMode { kPrivileged, kUnprivileged };

inline constexpr std::size_t kEchoPayloadSize = 24;
inline constexpr int kEchoTTL = 64;

struct EchoSettings {
  int count = 3;
  std::chrono::nanoseconds interval = std::chrono::seconds(1);
  std::chrono::nanoseconds limit = std::chrono::seconds(5);  // the whole run
  EchoMode mode = EchoMode::kUnprivileged;
};

struct EchoStats {
  int sent = 0;
  int received = 0;
  double loss_percent = 0;                 // of the requests sent
  std::chrono::nanoseconds average_rtt{};  // of the replies received; zero without any
};

// Resolves a host name or address to the one address a run pings (IPv4 preferred), through the
// system's resolver (LookupHost), without a time limit of its own.
runtime::Task<Result<asio::ip::address>> ResolveEchoTarget(std::string host);

// Sends `count` echo requests (24-byte payload, TTL 64), one per interval, and waits for their
// replies until all have come back or the run's limit passes; running into the limit is not an
// error. Not bound to any context. Fails only when the echo socket cannot be opened or the first
// request cannot be sent ("socket: permission denied", "sendto: network is unreachable"); a
// later request that cannot be sent is written to the text log and counts as not sent.
//
// All runs of one event loop share one socket per mode and address family, opened while any
// run needs it, so thousands of concurrent runs cost one descriptor; replies are matched to
// their run by the socket's identifier, the sequence number and a per-run token in the payload.
runtime::Task<Result<EchoStats>> RunEcho(asio::ip::address destination, EchoSettings settings);

// The same run to a host name or address, resolved first as ResolveEchoTarget does, for a caller
// that takes its end through a callback: `done` is called once, on the thread of `executor`'s
// loop, never before StartEcho has returned. A failed lookup is its failure.
void StartEcho(const asio::any_io_executor& executor, const std::string& host,
               const EchoSettings& settings, std::function<void(Result<EchoStats>)> done);

}  // namespace nimbora::netio
