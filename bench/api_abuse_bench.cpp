// What a local client that abuses the status API costs the agent: the descriptors and memory
// the server holds and how long a normal GET /status takes, without an attack, with thousands
// of idle connections held open, with requests dripped a byte at a time, and with clients that
// send the largest request heads as fast as they can and never finish them. Server and clients
// share this process; the descriptors of the clients are counted apart.
//
//   nimbora-bench-api-abuse [IDLE_CONNECTIONS]      (default 5000)

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "internal/api/server.h"

namespace {

using namespace std::chrono_literals;
namespace api = nimbora::api;
using Clock = std::chrono::steady_clock;

int Connect(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

long OpenDescriptors() {
  long n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// VmRSS or VmHWM of this process, in KiB.
long StatusKiB(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

// Microseconds of one GET /status on a connection of its own, up to the end of the reply; -1 when
// no whole reply came.
long TimeStatus(std::uint16_t port) {
  const auto start = Clock::now();
  const int fd = Connect(port);
  if (fd < 0) return -1;
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const std::string request = "GET /status HTTP/1.1\r\nHost: 127.0.0.1:9898\r\n\r\n";
  std::string reply;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
      static_cast<ssize_t>(request.size())) {
    char buf[2048];
    // The body is one JSON object; its closing brace ends the reply.
    while (reply.find("\"}") == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      reply.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  if (reply.rfind("HTTP/1.1 200", 0) != 0 || reply.find("\"}") == std::string::npos) return -1;
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
}

struct Latency {
  long median = -1;
  long p99 = -1;
  int failed = 0;
};

Latency MeasureStatus(std::uint16_t port, int samples = 200) {
  std::vector<long> times;
  Latency out;
  for (int i = 0; i < samples; ++i) {
    const long t = TimeStatus(port);
    if (t < 0) {
      ++out.failed;
    } else {
      times.push_back(t);
    }
  }
  std::sort(times.begin(), times.end());
  if (!times.empty()) {
    out.median = times[times.size() / 2];
    out.p99 = times[std::min(times.size() - 1, times.size() * 99 / 100)];
  }
  return out;
}

struct Phase {
  std::string name;
  long server_fds = 0;
  long rss_kib = 0;
  Latency status;
};

void Print(const Phase& p) {
  std::printf("%-34s %10ld %10ld %12ld %12ld %8d\n", p.name.c_str(), p.server_fds, p.rss_kib,
              p.status.median, p.status.p99, p.status.failed);
}

}  // namespace

int main(int argc, char** argv) {
  const int idle_count = argc > 1 ? std::atoi(argv[1]) : 5000;
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);

  auto server = api::New(
      [] {
        return nimbora::engine::Status{true, true, "AB12CD34EF", "26.0725", "0m"};
      },
      {}, "127.0.0.1:0");
  auto serving = std::async(std::launch::async, [&] { return server->Start(); });
  const std::uint16_t port = server->WaitUntilListening(5s).value_or(0);
  if (port == 0) {
    std::fprintf(stderr, "the server did not listen\n");
    return 1;
  }
  const long base_fds = OpenDescriptors();
  std::vector<Phase> phases;
  const auto measure = [&](const std::string& name, long client_fds) {
    Phase p{name, 0, 0, MeasureStatus(port)};
    p.server_fds = OpenDescriptors() - base_fds - client_fds;
    p.rss_kib = StatusKiB("VmRSS");
    phases.push_back(p);
  };
  measure("no attack", 0);

  std::vector<int> idle;
  const auto idle_start = Clock::now();
  for (int i = 0; i < idle_count; ++i) {
    if (const int fd = Connect(port); fd >= 0) idle.push_back(fd);
  }
  const auto idle_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - idle_start).count();
  std::this_thread::sleep_for(200ms);  // the server accepts and sheds the backlog
  measure(fmt::format("{} idle connections held", idle.size()), static_cast<long>(idle.size()));

  // 100 clients, each sending one byte of a request head every 10 ms.
  std::atomic<bool> run{true};
  std::vector<int> drip;
  for (int i = 0; i < 100; ++i) {
    if (const int fd = Connect(port); fd >= 0) drip.push_back(fd);
  }
  std::thread dripper([&] {
    while (run) {
      for (const int fd : drip) ::send(fd, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      std::this_thread::sleep_for(10ms);
    }
  });
  std::this_thread::sleep_for(300ms);
  measure("+ 100 dripping clients", static_cast<long>(idle.size() + drip.size()));

  // 64 clients that each send a head just under the largest allowed, never ending it.
  std::vector<int> fat;
  const std::string head =
      "GET /status HTTP/1.1\r\nHost: 127.0.0.1:9898\r\nX-Pad: " + std::string(1 << 20, 'a');
  std::vector<std::thread> senders;
  for (int i = 0; i < 64; ++i) {
    if (const int fd = Connect(port); fd >= 0) fat.push_back(fd);
  }
  for (const int fd : fat) {
    senders.emplace_back([fd, &head] { ::send(fd, head.data(), head.size(), MSG_NOSIGNAL); });
  }
  for (auto& t : senders) t.join();
  std::this_thread::sleep_for(500ms);  // the server reads what the kernel still buffers
  measure("+ 64 clients with 1 MiB heads",
          static_cast<long>(idle.size() + drip.size() + fat.size()));
  const long peak_kib = StatusKiB("VmHWM");

  run = false;
  dripper.join();
  for (const int fd : idle) ::close(fd);
  for (const int fd : drip) ::close(fd);
  for (const int fd : fat) ::close(fd);
  (void)server->Stop();
  serving.wait();

  std::printf("%-34s %10s %10s %12s %12s %8s\n", "phase", "server fds", "RSS KiB", "status µs p50",
              "status µs p99", "failed");
  for (const auto& p : phases) Print(p);
  std::printf("opening %zu connections took %lld ms; peak RSS %ld KiB\n", idle.size(),
              static_cast<long long>(idle_ms), peak_kib);
  std::printf(
      "{\"idle_connections\":%zu,\"server_fds_idle\":%ld,\"server_fds_max\":%ld,"
      "\"status_p50_us_quiet\":%ld,\"status_p50_us_attacked\":%ld,\"status_failed\":%d,"
      "\"peak_rss_kib\":%ld}\n",
      idle.size(), phases[1].server_fds,
      std::max_element(phases.begin(), phases.end(),
                       [](const Phase& a, const Phase& b) { return a.server_fds < b.server_fds; })
          ->server_fds,
      phases[0].status.median, phases[3].status.median,
      phases[1].status.failed + phases[2].status.failed + phases[3].status.failed, peak_kib);
  return 0;
}
