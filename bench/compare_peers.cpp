// The loopback servers of one side-by-side case, in a process of their own so that neither
// checker's CPU or memory includes them. Writes the targets to FILE, one per line (see
// compare_cases.h), prints "ready" and serves until SIGTERM or SIGINT. On SIGUSR1 it prints what
// it has served so far ("served: ..."), so the work of each checker can be counted.
//
//   nimbora-bench-compare-peers --case CASE --targets N --list FILE

#include <fmt/format.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

#include "bench/compare_cases.h"
#include "bench/loopback_servers.h"

int main(int argc, char** argv) {
  using namespace nimbora::bench;
  std::optional<CompareCase> compare;
  int targets = 0;
  std::string list;
  bool known = true;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view arg = argv[i];
    if (arg == "--case") {
      compare = ParseCompareCase(argv[i + 1]);
    } else if (arg == "--targets") {
      targets = std::atoi(argv[i + 1]);
    } else if (arg == "--list") {
      list = argv[i + 1];
    } else {
      known = false;
    }
  }
  if (!known || argc % 2 != 1 || !compare || targets <= 0 || list.empty()) {
    std::fprintf(stderr,
                 "usage: nimbora-bench-compare-peers --case CASE --targets N --list FILE\n");
    return 2;
  }

  // Blocked before the serving thread starts, so only sigwait below takes them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto servers = LoopbackServers::Start(CompareServers(*compare, targets));
  if (!servers) {
    std::fprintf(stderr, "loopback servers: %s\n", servers.error().message().c_str());
    return 1;
  }
  {
    std::ofstream out(list, std::ios::trunc);
    for (const auto& line : CompareTargets(*compare, targets, **servers)) out << line << '\n';
    if (!out.flush()) {
      std::fprintf(stderr, "cannot write %s\n", list.c_str());
      return 1;
    }
  }
  fmt::print("ready\n");
  std::fflush(stdout);

  int signal = SIGUSR1;
  while (signal == SIGUSR1) {
    sigwait(&stop, &signal);
    const auto c = (*servers)->counters();
    fmt::print("served: {} TCP accepts, {} HTTP requests, {} DNS queries, {} accept errors\n",
               c.tcp_accepted, c.http_requests, c.dns_queries, c.accept_errors);
    std::fflush(stdout);
  }
  return 0;
}
