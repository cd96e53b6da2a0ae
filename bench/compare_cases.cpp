/*
 * Maps a case name to a CompareCase, the case to the loopback servers it needs, and the started
 * servers to one target line per check. CompareServers and CompareTargets have to be given the
 * same case and count, because the second indexes the server lists whose sizes the first one
 * requested.
 */
#include "bench/compare_cases.h"

namespace nimbora::bench {

namespace {

std::string HostPort(const Endpoint& endpoint) {
  return endpoint.host + ":" + std::to_string(endpoint.port);
}

}  // namespace

std::optional<CompareCase> ParseCompareCase(std::string_view name) {
  if (name == "tcp-open") return CompareCase::kTcpOpen;
  if (name == "tcp-refused") return CompareCase::kTcpRefused;
  if (name == "http-200") return CompareCase::kHttpOk;
  if (name == "dns") return CompareCase::kDns;
  if (name == "icmp") return CompareCase::kIcmp;
  return std::nullopt;
}

LoopbackOptions CompareServers(CompareCase c, int targets) {
  LoopbackOptions options;
  options.open_ports = c == CompareCase::kTcpOpen ? targets : 0;
  options.refused_ports = c == CompareCase::kTcpRefused ? targets : 0;
  options.http_servers = c == CompareCase::kHttpOk ? targets : 0;
  // One DNS server does for any count, since CompareTargets repeats its address on every line. For
  // kIcmp all four counts stay 0.
  options.dns_servers = c == CompareCase::kDns ? 1 : 0;
  return options;
}

std::vector<std::string> CompareTargets(CompareCase c, int targets,
                                        const LoopbackServers& servers) {
  std::vector<std::string> lines;
  lines.reserve(targets);
  for (int i = 0; i < targets; ++i) {
    switch (c) {
      case CompareCase::kTcpOpen:
        lines.push_back(HostPort(servers.open_ports()[i]));
        break;
      case CompareCase::kTcpRefused:
        lines.push_back(HostPort(servers.refused_ports()[i]));
        break;
      case CompareCase::kHttpOk:
        lines.push_back("http://" + HostPort(servers.http_servers()[i]) + kHttpOkPath);
        break;
      case CompareCase::kDns:
        lines.push_back(HostPort(servers.dns_servers()[0]));
        break;
      case CompareCase::kIcmp:
        lines.push_back(PingAddress(i));
        break;
    }
  }
  return lines;
}

std::pair<std::string, std::string> SplitHostPort(std::string_view text) {
  // Searching from the right keeps colons inside the host: "[::1]:53" gives "[::1]" and "53",
  // brackets included.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return {std::string(text), ""};
  return {std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
}

}  // namespace nimbora::bench
