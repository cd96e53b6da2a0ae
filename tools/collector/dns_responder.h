#pragma once

// A tiny authoritative DNS responder over UDP for demos and end-to-end tests: names under one
// zone resolve to 127.0.0.1, every other name does not exist. It lets the agent's DNS checks
// run against a loopback server instead of the machine's resolver.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/shared/error.h"

namespace nimbora::collector {

inline constexpr char kDnsZone[] = "nimbora.test.";

// The reply to one query packet, or nothing when the packet must be dropped (too short, or
// itself a reply). A records of names in `zone` (lower case, with the final dot) answer
// 127.0.0.1; other types there get an empty answer; names outside it get NXDOMAIN; a malformed
// question gets FORMERR and an opcode other than QUERY NOTIMP. `summary`, when given, receives
// a one-line description ("probe.nimbora.test. A -> NOERROR 127.0.0.1").
std::optional<std::string> AnswerDnsQuery(std::string_view query, std::string_view zone,
                                          std::string* summary = nullptr);

class DnsResponder {
 public:
  struct Options {
    std::string host = "127.0.0.153";
    int port = 53;  // 0: any free port; port() tells which
    std::string zone = kDnsZone;
    std::function<void(std::string_view)> log;  // one line per query; nothing when unset
  };

  // Binds the UDP socket, so that queries are queued from the moment this returns.
  [[nodiscard]] static Result<std::unique_ptr<DnsResponder>> Create(Options options);
  ~DnsResponder();
  DnsResponder(const DnsResponder&) = delete;
  DnsResponder& operator=(const DnsResponder&) = delete;

  int port() const { return port_; }
  // Answers queries until Stop.
  void Run();
  // Ends Run from any thread, also before Run has started.
  void Stop();

 private:
  DnsResponder(Options options, int socket_fd, int wake_read, int wake_write, int port);

  Options options_;
  int socket_fd_;
  int wake_read_;
  int wake_write_;
  int port_;
};

}  // namespace nimbora::collector
