/*
 * Collects the Linux host facts from uname, gethostname, /proc and /etc, one after another. The
 * helpers return a Result, and GatherHostFacts stops at the first failure it cannot replace, so a
 * caller gets a full set or an error. The uptime is worked out from the boot time, which therefore
 * has to be read first.
 */
#include "internal/platform/hostfacts.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <climits>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace nimbora::platform {
namespace {

// An empty first line counts as read and gives an empty text; a file with no bytes fails.
Result<std::string> ReadFirstLine(const char* path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return Fail(std::string("read ") + path + ": unreadable");
  return line;
}

Result<std::uint64_t> BootTime() {
  std::ifstream in("/proc/stat");
  std::string key;
  while (in >> key) {
    if (key == "btime") {
      std::uint64_t value = 0;
      if (in >> value) return value;
      break;
    }
    // Skips the rest of the line, so that the next key is again a line's first word.
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return Fail("read /proc/stat: no boot time");
}

Result<std::uint64_t> ProcessCount() {
  std::error_code ec;
  std::uint64_t count = 0;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
       it.increment(ec)) {
    const auto name = it->path().filename().string();
    // Process folders are named by their id: "1234" counts, "self" and "meminfo" do not.
    if (!name.empty() && std::isdigit(static_cast<unsigned char>(name[0]))) ++count;
  }
  if (ec) return Fail("list /proc: " + ec.message());
  return count;
}

}  // namespace

Result<HostFacts> GatherHostFacts() {
  HostFacts facts;
  utsname uts{};
  if (uname(&uts) != 0) return Fail("uname failed");
  facts.os = "linux";
  facts.architecture = uts.machine;
  facts.kernel_version = uts.release;

  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof(name) - 1) != 0) return Fail("gethostname failed");
  facts.hostname = name;

  auto os_release = ReadFirstLine("/etc/os-release");
  if (!os_release) return Fail(os_release.error());
  facts.platform = *os_release;

  auto boot = BootTime();
  if (!boot) return Fail(boot.error());
  facts.boot_time = *boot;
  const auto now = static_cast<std::uint64_t>(std::time(nullptr));
  // A clock that stands before the boot time gives 0, where the unsigned subtraction would wrap to
  // a huge number.
  facts.uptime = now > facts.boot_time ? now - facts.boot_time : 0;

  auto processes = ProcessCount();
  if (!processes) return Fail(processes.error());
  facts.processes = *processes;

  auto host_id = ReadFirstLine("/etc/machine-id");
  // This fallback is new at each boot, so a host that needs it changes its id when it restarts.
  if (!host_id) host_id = ReadFirstLine("/proc/sys/kernel/random/boot_id");
  if (!host_id) return Fail(host_id.error());
  facts.host_id = *host_id;
  return facts;
}

}  // namespace nimbora::platform
