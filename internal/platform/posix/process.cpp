#include "internal/platform/process.h"

#include <signal.h>
#include <sys/resource.h>

namespace nimbora::platform {

void PrepareProcess() {
  // A console whose reader went away (`nimbora-agent | head`) or a peer that closed its end
  // would otherwise kill the agent at its next write; the write's error is handled where it
  // happens.
  ::signal(SIGPIPE, SIG_IGN);

  // Shells and service managers hand out a soft limit of 1,024 open files, far below what one
  // round of checks holds open; the hard limit is the administrator's real bound.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace nimbora::platform
