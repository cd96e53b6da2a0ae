// The floor of the side-by-side benchmark (bench/compare.sh): the checks of one case done with
// nothing but the system calls they need, so that each row can say how far a checker is from
// what the kernel itself costs.
//
//   nimbora-bench-floor --case CASE --list FILE
//
// It does the agent's work over the same targets and nothing else: no store, no scheduling, no
// per-check memory beyond a few bytes, no library between it and the kernel.
//   tcp-open, tcp-refused  a non-blocking connect per target over one epoll set, closed once it
//                          is decided
//   http-200               the same connect, then "HEAD <path>" (the agent's first request, which
//                          these servers answer 200) with "Connection: close", and the reply
//                          read to its end
//   dns                    one UDP socket for every query; an A and an AAAA query per target, as
//                          a lookup of a host's addresses asks, for h<index>.up.bench.test
//   icmp                   one raw ICMP socket; three echoes per target, 1 s apart, 24-byte
//                          payload, up when at least two come back
// The agent's retry rule applies: a refused, timed-out or mostly unanswered target is tried again
// after a 1-second pause, three attempts in all. Datagrams wait for their replies in windows of
// kInFlight, so that no receive buffer overflows and every reply is read.
//
// CPU and peak RSS are the whole process's (getrusage), CPU counted from the first socket to the
// last close. Human lines first; the last line is one JSON object with the figures.

#include <arpa/inet.h>
#include <linux/icmp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench/compare_cases.h"
#include "bench/floor_packets.h"
#include "bench/loopback_servers.h"

namespace nimbora::bench::floor {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The agent's limits: 5 s for a connect, an exchange or an echo run; three attempts, 1 s apart.
constexpr auto kAttemptLimit = 5s;
constexpr auto kRetryPause = 1s;
constexpr int kAttempts = 3;
constexpr int kEchoes = 3;
constexpr auto kEchoInterval = 1s;
constexpr std::size_t kEchoPayload = 24;

// Datagrams sent and not yet answered; the receive buffer below holds many times this many.
constexpr std::size_t kInFlight = 2048;
constexpr int kReceiveBuffer = 16 << 20;

enum class Outcome : std::uint8_t { kUp, kRefused, kTimedOut, kFailed, kPermanent };

// The agent tries a target again unless it is up or failed for good (a 4xx, a name not found).
bool Retried(Outcome o) { return o != Outcome::kUp && o != Outcome::kPermanent; }

struct Target {
  sockaddr_in address{};
  std::string host;  // "address:port", for the Host header
  std::string path;
};

[[noreturn]] void Die(const char* what) {
  std::perror(what);
  std::exit(1);
}

int MillisUntil(Clock::time_point when) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

std::optional<sockaddr_in> Address(const std::string& host, std::string_view port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  std::uint16_t number = 0;
  if (!port.empty()) {
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (ec != std::errc() || end != port.data() + port.size()) return std::nullopt;
  }
  address.sin_port = htons(number);
  if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) return std::nullopt;
  return address;
}

// A line of the case's list (see compare_cases.h) as an address to check.
std::optional<Target> ParseTarget(CompareCase c, std::string_view line) {
  Target target;
  if (c == CompareCase::kHttpOk) {
    constexpr std::string_view kScheme = "http://";
    if (!line.starts_with(kScheme)) return std::nullopt;
    line.remove_prefix(kScheme.size());
    const auto slash = line.find('/');
    target.path = slash == std::string_view::npos ? "/" : std::string(line.substr(slash));
    line = line.substr(0, slash);
  }
  target.host = std::string(line);
  const auto [host, port] =
      c == CompareCase::kIcmp ? std::pair(target.host, std::string()) : SplitHostPort(line);
  const auto address = Address(host, port);
  if (!address) return std::nullopt;
  target.address = *address;
  return target;
}

// What the passes below share: the targets, each one's last outcome, and the packets or
// connects sent.
struct Run {
  CompareCase kind;
  std::vector<Target> targets;
  std::vector<Outcome> outcome;
  std::uint64_t sent = 0;
};

// Connects to every target of `todo` at once; for HTTP sends the request and reads the reply to
// the end of the stream (the server closes it).
void TcpPass(Run& run, const std::vector<int>& todo) {
  const bool http = run.kind == CompareCase::kHttpOk;
  struct Connection {
    int fd = -1;
    bool connected = false;
    std::string head;  // the reply's first bytes, enough for the status line
  };
  std::vector<Connection> connections(todo.size());
  std::size_t open = 0;
  const auto finish = [&](std::size_t k, Outcome outcome) {
    close(connections[k].fd);
    connections[k].fd = -1;
    run.outcome[todo[k]] = outcome;
    --open;
  };

  const int epoll = epoll_create1(EPOLL_CLOEXEC);
  if (epoll < 0) Die("epoll_create1");
  for (std::size_t k = 0; k < todo.size(); ++k) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) Die("socket");
    connections[k].fd = fd;
    ++open;
    ++run.sent;
    const auto& address = run.targets[todo[k]].address;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
        errno != EINPROGRESS) {
      finish(k, errno == ECONNREFUSED ? Outcome::kRefused : Outcome::kFailed);
      continue;
    }
    // Writable once the connect is decided, whether it succeeded or not.
    epoll_event event{EPOLLOUT, {.u64 = k}};
    if (epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) != 0) Die("epoll_ctl");
  }

  const auto deadline = Clock::now() + kAttemptLimit;
  std::vector<epoll_event> events(1024);
  while (open > 0) {
    const int ready = epoll_wait(epoll, events.data(), static_cast<int>(events.size()),
                                 MillisUntil(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) Die("epoll_wait");
    if (ready == 0) break;
    for (int e = 0; e < ready; ++e) {
      const std::size_t k = events[e].data.u64;
      Connection& c = connections[k];
      if (!c.connected) {
        int error = 0;
        socklen_t size = sizeof error;
        getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &size);
        if (error != 0) {
          finish(k, error == ECONNREFUSED ? Outcome::kRefused : Outcome::kFailed);
          continue;
        }
        if (!http) {
          finish(k, Outcome::kUp);
          continue;
        }
        const Target& t = run.targets[todo[k]];
        const std::string request =
            "HEAD " + t.path + " HTTP/1.1\r\nHost: " + t.host + "\r\nConnection: close\r\n\r\n";
        if (send(c.fd, request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size())) {
          finish(k, Outcome::kFailed);
          continue;
        }
        c.connected = true;
        epoll_event event{EPOLLIN, {.u64 = k}};
        if (epoll_ctl(epoll, EPOLL_CTL_MOD, c.fd, &event) != 0) Die("epoll_ctl");
        continue;
      }
      char buffer[1024];
      ssize_t n = 0;
      while ((n = recv(c.fd, buffer, sizeof buffer, 0)) > 0) {
        if (c.head.size() < 16) c.head.append(buffer, std::min<std::size_t>(n, 16 - c.head.size()));
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      // "HTTP/1.1 200 ": below 400 is up, 4xx ends the retries, anything else is tried again.
      int status = 0;
      if (n == 0 && c.head.size() >= 12 && c.head.starts_with("HTTP/1.")) {
        std::from_chars(c.head.data() + 9, c.head.data() + 12, status);
      }
      finish(k, status >= 100 && status < 400   ? Outcome::kUp
                : status >= 400 && status < 500 ? Outcome::kPermanent
                                                : Outcome::kFailed);
    }
  }
  for (std::size_t k = 0; k < connections.size(); ++k) {
    if (connections[k].fd >= 0) finish(k, Outcome::kTimedOut);
  }
  close(epoll);
}

// A datagram socket of `type` with a receive buffer big enough for a window of replies.
int DatagramSocket(int type, int protocol) {
  const int fd = socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
  if (fd < 0) Die("socket");
  const int size = kReceiveBuffer;
  // Beyond net.core.rmem_max only with CAP_NET_ADMIN; the plain option is the fall-back.
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  return fd;
}

// Waits until `fd` is readable or `until` passes, then hands every datagram queued to `read`.
// False when nothing came before `until`.
template <typename Read>
bool Receive(int fd, Clock::time_point until, Read&& read) {
  pollfd p{fd, POLLIN, 0};
  const int ready = poll(&p, 1, MillisUntil(until));
  if (ready < 0 && errno != EINTR) Die("poll");
  if (ready <= 0) return false;
  std::uint8_t packet[1500];
  ssize_t n = 0;
  while ((n = recv(fd, packet, sizeof packet, 0)) >= 0) read(packet, static_cast<std::size_t>(n));
  return true;
}

// The index of a target from the name it was asked about, "h<index>.<zone>".
std::optional<int> IndexOfName(std::string_view name) {
  static const std::string zone = std::string(".") + kDnsKnownZone;
  if (!name.starts_with('h') || !name.ends_with(zone)) return std::nullopt;
  const std::string_view digits = name.substr(1, name.size() - 1 - zone.size());
  int index = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return index;
}

void DnsPass(Run& run, const std::vector<int>& todo) {
  constexpr std::uint16_t kTypes[] = {kDnsTypeA, kDnsTypeAaaa};
  struct Lookup {
    std::uint8_t replies = 0;  // a bit per type answered
    bool answered = false;     // some reply held an address
    bool failed = false;       // some reply had a failure code
  };
  std::vector<Lookup> lookups(run.targets.size());
  const int fd = DatagramSocket(SOCK_DGRAM, 0);
  std::size_t next = 0;  // the next query: target todo[next / 2], type next % 2
  std::size_t replies = 0;
  const auto read = [&](const std::uint8_t* packet, std::size_t size) {
    const auto reply = ParseDnsReply(packet, size);
    if (!reply) return;
    const auto index = IndexOfName(reply->name);
    if (!index || *index >= static_cast<int>(lookups.size())) return;
    const int bit = reply->type == kDnsTypeA ? 1 : reply->type == kDnsTypeAaaa ? 2 : 0;
    if (bit == 0 || reply->id != static_cast<std::uint16_t>(*index * 2 + bit - 1)) return;
    Lookup& l = lookups[*index];
    if (l.replies & bit) return;
    l.replies |= bit;
    l.answered |= reply->rcode == 0 && reply->answers > 0;
    l.failed |= reply->rcode != 0;
    ++replies;
  };

  const auto deadline = Clock::now() + kAttemptLimit;
  const std::size_t queries = todo.size() * 2;
  while (replies < queries) {
    for (; next < queries && next - replies < kInFlight; ++next) {
      const int index = todo[next / 2];
      const std::string name = "h" + std::to_string(index) + "." + kDnsKnownZone;
      const auto query =
          DnsQuery(static_cast<std::uint16_t>(index * 2 + next % 2), name, kTypes[next % 2]);
      const auto& to = run.targets[index].address;
      if (sendto(fd, query.data(), query.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                 sizeof to) < 0) {
        break;  // the send buffer is full: take replies first
      }
      ++run.sent;
    }
    if (!Receive(fd, deadline, read) && Clock::now() >= deadline) break;
  }
  close(fd);
  for (const int index : todo) {
    const Lookup& l = lookups[index];
    run.outcome[index] = l.answered ? Outcome::kUp
                         : l.failed ? Outcome::kPermanent
                         : l.replies == 3 ? Outcome::kPermanent  // answered, but no address
                                          : Outcome::kTimedOut;
  }
}

void EchoPass(Run& run, const std::vector<int>& todo, int attempt) {
  const int fd = DatagramSocket(SOCK_RAW, IPPROTO_ICMP);
  // The socket sees every ICMP packet of the host, our own requests included: only replies pass.
  icmp_filter filter{~(1U << ICMP_ECHOREPLY)};
  if (setsockopt(fd, SOL_RAW, ICMP_FILTER, &filter, sizeof filter) != 0) Die("ICMP_FILTER");
  const auto id = static_cast<std::uint16_t>(getpid());

  std::unordered_map<std::uint32_t, int> by_address;
  by_address.reserve(todo.size());
  for (const int index : todo) by_address[run.targets[index].address.sin_addr.s_addr] = index;
  std::vector<std::uint8_t> received(run.targets.size());  // a bit per echo answered
  std::size_t sent = 0;
  std::size_t replies = 0;
  const auto read = [&](const std::uint8_t* packet, std::size_t size) {
    const auto reply = ParseEchoReply(packet, size);
    if (!reply || reply->id != id || reply->sequence / kEchoes != attempt) return;
    const auto target = by_address.find(reply->source);
    if (target == by_address.end()) return;
    const int bit = 1 << (reply->sequence % kEchoes);
    if (received[target->second] & bit) return;
    received[target->second] |= bit;
    ++replies;
  };

  const auto start = Clock::now();
  const auto deadline = start + kAttemptLimit;
  for (int echo = 0; echo < kEchoes; ++echo) {
    while (Clock::now() < start + echo * kEchoInterval) Receive(fd, start + echo * kEchoInterval, read);
    const auto request =
        EchoRequest(id, static_cast<std::uint16_t>(attempt * kEchoes + echo), kEchoPayload);
    for (std::size_t k = 0; k < todo.size();) {
      if (sent - replies >= kInFlight) {
        if (!Receive(fd, deadline, read) && Clock::now() >= deadline) break;
        continue;
      }
      const auto& to = run.targets[todo[k]].address;
      if (sendto(fd, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                 sizeof to) < 0) {
        if (!Receive(fd, deadline, read) && Clock::now() >= deadline) break;
        continue;
      }
      ++sent;
      ++run.sent;
      ++k;
    }
  }
  while (replies < sent && Clock::now() < deadline) Receive(fd, deadline, read);
  close(fd);
  for (const int index : todo) {
    run.outcome[index] = std::popcount(received[index]) * 2 > kEchoes ? Outcome::kUp
                                                                      : Outcome::kTimedOut;
  }
}

double Seconds(const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; }

int Main(int argc, char** argv) {
  // Plain values rather than an optional, which GCC takes for uninitialized once inlined.
  CompareCase kind{};
  bool known = false;
  std::string kind_name;
  std::string list;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view arg = argv[i];
    if (arg == "--case") {
      kind_name = argv[i + 1];
      const auto parsed = ParseCompareCase(kind_name);
      known = parsed.has_value();
      if (parsed) kind = *parsed;
    } else if (arg == "--list") {
      list = argv[i + 1];
    } else {
      known = false;
    }
  }
  if (argc != 5 || !known || list.empty()) {
    std::fprintf(stderr, "usage: nimbora-bench-floor --case CASE --list FILE\n");
    return 2;
  }
  Run run{kind, {}, {}, 0};
  std::ifstream file(list);
  std::string line;
  while (std::getline(file, line)) {
    if (line.empty()) continue;
    auto target = ParseTarget(kind, line);
    if (!target) {
      std::fprintf(stderr, "not a target of the case: %s\n", line.c_str());
      return 2;
    }
    run.targets.push_back(std::move(*target));
  }
  if (run.targets.empty()) {
    std::fprintf(stderr, "no targets in %s\n", list.c_str());
    return 2;
  }
  const Outcome expected = kind == CompareCase::kTcpRefused ? Outcome::kRefused : Outcome::kUp;
  run.outcome.assign(run.targets.size(), Outcome::kTimedOut);

  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  const auto start = Clock::now();
  std::vector<int> todo(run.targets.size());
  for (std::size_t i = 0; i < todo.size(); ++i) todo[i] = static_cast<int>(i);
  for (int attempt = 0; attempt < kAttempts && !todo.empty(); ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(kRetryPause);
    switch (kind) {
      case CompareCase::kTcpOpen:
      case CompareCase::kTcpRefused:
      case CompareCase::kHttpOk:
        TcpPass(run, todo);
        break;
      case CompareCase::kDns:
        DnsPass(run, todo);
        break;
      case CompareCase::kIcmp:
        EchoPass(run, todo, attempt);
        break;
    }
    std::erase_if(todo, [&run](int index) { return !Retried(run.outcome[index]); });
  }
  const double wall_s = std::chrono::duration<double>(Clock::now() - start).count();
  rusage after{};
  getrusage(RUSAGE_SELF, &after);

  const std::size_t n = run.targets.size();
  std::size_t lost = 0;
  for (const Outcome o : run.outcome) lost += o != expected;
  const double user_s = Seconds(after.ru_utime) - Seconds(before.ru_utime);
  const double system_s = Seconds(after.ru_stime) - Seconds(before.ru_stime);
  const double per_check_us = (user_s + system_s) * 1e6 / static_cast<double>(n);
  const double peak_rss_mb = static_cast<double>(after.ru_maxrss) / 1024.0;
  std::printf("floor %s: %zu targets, %llu sent (%.2f per check), %zu lost, wall %.3f s\n",
              kind_name.c_str(), n, static_cast<unsigned long long>(run.sent),
              static_cast<double>(run.sent) / static_cast<double>(n), lost, wall_s);
  std::printf("CPU %.3f s (user %.3f, system %.3f): %.1f us per check; peak RSS %.1f MB\n",
              user_s + system_s, user_s, system_s, per_check_us, peak_rss_mb);
  std::printf(
      "{\"targets\":%zu,\"sent\":%llu,\"lost\":%zu,\"wall_s\":%.3f,\"cpu_us_per_check\":%.2f,"
      "\"peak_rss_mb\":%.1f}\n",
      n, static_cast<unsigned long long>(run.sent), lost, wall_s, per_check_us, peak_rss_mb);
  return lost == 0 ? 0 : 1;
}

}  // namespace
}  // namespace nimbora::bench::floor

int main(int argc, char** argv) { return nimbora::bench::floor::Main(argc, argv); }
