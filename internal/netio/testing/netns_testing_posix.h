#pragma once

// Runs a piece of a test in a child process inside a network namespace of its own, where only
// the loopback interface exists and the test may change network settings (ICMP datagram
// sockets allowed, echo requests ignored) without touching the machine's.

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nimbora::netio::testing {

struct NetnsSetting {
  std::string path;  // under /proc/sys/net
  std::string value;
};

inline bool WriteProcFile(const std::string& path, const std::string& value) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
  ::close(fd);
  return ok;
}

// Returns nullopt when the machine does not allow a private namespace (the test should skip);
// otherwise the body's result: empty for success, else what went wrong.
inline std::optional<std::string> InPrivateNetwork(const std::vector<NetnsSetting>& settings,
                                                   const std::function<std::string()>& body) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    ::close(pipe_fds[0]);
    std::string result;
    int code = 0;
    if (::unshare(CLONE_NEWNET) != 0) {
      code = 77;
    } else {
      const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
      ifreq ifr{};
      std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
      bool ok = s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
      ifr.ifr_flags |= IFF_UP;
      ok = ok && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
      if (s >= 0) ::close(s);
      for (const auto& setting : settings) ok = ok && WriteProcFile(setting.path, setting.value);
      if (!ok) {
        code = 77;
      } else {
        try {
          result = body();
        } catch (const std::exception& e) {
          result = std::string("exception: ") + e.what();
        }
      }
    }
    if (!result.empty()) (void)!::write(pipe_fds[1], result.data(), result.size());
    ::close(pipe_fds[1]);
    ::_exit(code);
  }
  ::close(pipe_fds[1]);
  std::string result;
  char buf[512];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof(buf))) > 0;) result.append(buf, n);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) return std::nullopt;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return result.empty() ? std::string("child process failed") : result;
  }
  return result;
}

inline const NetnsSetting kAllowDatagramPing{"/proc/sys/net/ipv4/ping_group_range", "0 2147483647"};
inline const NetnsSetting kIgnoreEchoV4{"/proc/sys/net/ipv4/icmp_echo_ignore_all", "1"};

}  // namespace nimbora::netio::testing
