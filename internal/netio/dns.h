#pragma once

#include <asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/runtime/context.h"
#include "internal/runtime/loop.h"
#include "internal/shared/error.h"

namespace nimbora::netio {

using Addresses = std::vector<asio::ip::address>;

// "localhost" and names under it (RFC 6761), in any letter case, with or without the final dot.
// Lookups answer them with the loopback addresses and never send them to a server.
bool IsLocalhostName(std::string_view name);

// Host-name lookups made for connecting (TCP connect, ping, HTTP) read the system's
// configuration: the hosts file first (the file that the environment variable CARES_HOSTS names,
// when it is set), then its DNS servers. Tests point them at a responder of their own
// ("127.0.0.1:5353", "[::1]:5353"); the hosts file is still read first. nullopt restores the
// system's servers. Fails on a text that is not an IP address with an optional port.
[[nodiscard]] Result<void> SetHostResolverServer(std::optional<std::string> server);

// Resolves a host name (an IP literal resolves to itself; "localhost" and names under it to the
// loopback addresses, without asking anything) to its IPv4 and IPv6 addresses on the event loop,
// within the context and, if given, an own time limit. Failures read
// "lookup NAME on SERVER: no such host", "... server misbehaving" (a server answered with a
// failure), "... i/o timeout" (no server answered or could be reached), "lookup NAME: i/o
// timeout" (own limit), or carry the context's error text.
runtime::Task<Result<Addresses>> LookupHost(runtime::Context ctx, std::string name,
                                            std::optional<runtime::Clock::duration> limit = {});

// How a stub lookup talks to its one server. Only tests change the port and the timings.
struct StubResolverOptions {
  std::uint16_t port = 53;
  // Bounds getting the server's address ready (resolving a server given by name).
  runtime::Clock::duration open_limit = std::chrono::seconds(5);
  // Each query waits this long for its first answer, twice as long for the next try.
  std::chrono::milliseconds try_timeout{2000};
  int tries = 2;
};

// Resolves `name` to its IPv4 and IPv6 addresses by asking exactly one DNS server, over UDP
// only, never the system's servers or hosts file. `server` is an IPv4 address, an IPv6 address
// or a host name (looked up first with LookupHost). Succeeds when at least one address comes
// back. Failures read "lookup NAME on SERVER:53: no such host" (also for a name without
// addresses), "... server misbehaving" (the server answered with a failure), "... i/o timeout"
// (the server stayed silent or could not be reached) or carry the context's error text.
runtime::Task<Result<Addresses>> LookupHostVia(runtime::Context ctx, std::string server,
                                               std::string name, StubResolverOptions options = {});

}  // namespace nimbora::netio
