#include "internal/platform/posix/systemd_service.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

namespace nimbora::platform::posix {
namespace {

namespace fs = std::filesystem;

std::string Trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(first, last - first + 1));
}

std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out.push_back(' ');
    out += part;
  }
  return out;
}

// Several lines of a tool's output as one, so that the error they become is one text-log line.
std::string OneLine(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string line = Trim(text.substr(0, end));
    if (!line.empty()) out += (out.empty() ? "" : "; ") + line;
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  return out;
}

// A unit file splits values on blanks and expands "%" specifiers everywhere, and a command line
// also expands "$" variables; so a value from outside goes in double quotes with those characters
// escaped. Nothing when it holds a control character, which could end the line and start a
// directive of its own.
enum class UnitValue { kCommand, kAssignment };

std::optional<std::string> QuoteForUnit(std::string_view text, UnitValue kind) {
  std::string out = "\"";
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return std::nullopt;
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '%':
        out += "%%";
        break;
      case '$':
        out += kind == UnitValue::kCommand ? "$$" : "$";
        break;
      default:
        out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

Result<std::string> RunningProgram() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Fail(fmt::format("find the running program: {}", ec.message()));
  return exe.string();
}

// Writes beside the target and renames, so a failed install leaves no half-written unit behind.
Result<void> WriteFileAtomically(const fs::path& path, const std::string& text) {
  const std::string tmp = path.string() + ".tmp";
  std::FILE* f = std::fopen(tmp.c_str(), "wb");
  if (f == nullptr) {
    return Fail(fmt::format("open {}: {}", tmp, std::generic_category().message(errno)));
  }
  const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  const int write_errno = errno;
  const bool closed = std::fclose(f) == 0;
  std::error_code ec;
  if (!written || !closed) {
    fs::remove(tmp, ec);
    return Fail(fmt::format("write {}: {}", tmp,
                            std::generic_category().message(written ? errno : write_errno)));
  }
  fs::permissions(tmp, fs::perms(0644), fs::perm_options::replace, ec);
  fs::rename(tmp, path, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return Fail(fmt::format("rename {}: {}", path.string(), ec.message()));
  }
  return {};
}

// SIGINT and SIGTERM, caught for as long as the waiter lives, and turned into a byte on a pipe
// that Wait reads; a handler may do little else safely.
std::atomic<int> signal_pipe_fd{-1};

extern "C" void OnStopSignal(int sig) {
  const int saved_errno = errno;
  const int fd = signal_pipe_fd.load();
  if (fd >= 0) {
    const char byte = static_cast<char>(sig);
    (void)!::write(fd, &byte, 1);
  }
  errno = saved_errno;
}

class StopSignalWaiter {
 public:
  Result<void> Install() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      return Fail(fmt::format("pipe: {}", std::generic_category().message(errno)));
    }
    read_fd_ = fds[0];
    write_fd_ = fds[1];
    // Reads block; only the handler's end must never block.
    ::fcntl(read_fd_, F_SETFL, ::fcntl(read_fd_, F_GETFL) & ~O_NONBLOCK);
    signal_pipe_fd.store(write_fd_);
    struct sigaction action {};
    action.sa_handler = &OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    installed_ = ::sigaction(SIGINT, &action, &old_int_) == 0;
    installed_ = (::sigaction(SIGTERM, &action, &old_term_) == 0) && installed_;
    if (!installed_) return Fail("install signal handlers: failed");
    return {};
  }

  // Waits in poll rather than in the read: a thread sanitizer defers signal handlers to calls it
  // knows to block, and a thread that sits in a plain read would never see its own stop signal.
  void Wait() {
    pollfd readable{read_fd_, POLLIN, 0};
    while (::poll(&readable, 1, -1) < 0 && errno == EINTR) {
    }
    char byte = 0;
    while (::read(read_fd_, &byte, 1) < 0 && errno == EINTR) {
    }
  }

  ~StopSignalWaiter() {
    if (installed_) {
      ::sigaction(SIGINT, &old_int_, nullptr);
      ::sigaction(SIGTERM, &old_term_, nullptr);
    }
    signal_pipe_fd.store(-1);
    if (read_fd_ >= 0) ::close(read_fd_);
    if (write_fd_ >= 0) ::close(write_fd_);
  }

 private:
  int read_fd_ = -1;
  int write_fd_ = -1;
  bool installed_ = false;
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
};

}  // namespace

Result<std::string> SystemdUnitText(const ServiceConfig& config, const std::string& executable,
                                    const std::string& environment_file) {
  if (!config.environment) return Fail(config.environment.error());
  const auto exec = QuoteForUnit(executable, UnitValue::kCommand);
  if (!exec) return Fail(fmt::format("program path {} holds a control character", executable));
  std::string environment;
  for (const auto& [name, value] : *config.environment) {
    const auto assignment = QuoteForUnit(name + "=" + value, UnitValue::kAssignment);
    if (!assignment) return Fail(fmt::format("setting {} holds a control character", name));
    environment += "Environment=" + *assignment + "\n";
  }
  if (!environment_file.empty()) {
    // A unit takes this path as it stands, without quotes or escapes, so only an absolute path
    // of plain characters is written; "-" lets the service start while the file is missing.
    const bool plain =
        environment_file.front() == '/' &&
        std::all_of(environment_file.begin(), environment_file.end(), [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("/._-", c) != nullptr;
        });
    if (!plain) return Fail(fmt::format("settings file {} cannot be named in a unit", environment_file));
    environment += "EnvironmentFile=-" + environment_file + "\n";
  }
  // One round of checks holds a socket or two per target at once, far more than the 1,024 open
  // files systemd grants a service by default. An unattended agent that failed comes back a
  // minute later, as the Windows service does.
  return fmt::format(
      "[Unit]\n"
      "Description={}\n"
      "\n"
      "[Service]\n"
      "Type=simple\n"
      "ExecStart={}\n"
      "{}"
      "LimitNOFILE=524288\n"
      "Restart=on-failure\n"
      "RestartSec=60\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      config.display_name, *exec, environment);
}

SystemdService::SystemdService(ServiceConfig config, SystemdOptions options)
    : config_(std::move(config)), options_(std::move(options)) {
  if (!options_.run_command) options_.run_command = &RunCommand;
}

std::string SystemdService::UnitPath() const {
  return (fs::path(options_.unit_dir) / UnitName()).string();
}

Result<CommandResult> SystemdService::systemctl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"systemctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto result = options_.run_command(argv);
  if (!result) return Fail(result.error());
  return result;
}

namespace {

Result<void> CheckExit(const std::vector<std::string>& args, const Result<CommandResult>& ran) {
  if (!ran) return Fail(ran.error());
  if (ran->exit_status == 0) return {};
  std::string detail = OneLine(ran->err);
  if (detail.empty()) detail = OneLine(ran->out);
  return Fail(fmt::format("systemctl {}: exit status {}{}", Join(args), ran->exit_status,
                          detail.empty() ? "" : ": " + detail));
}

}  // namespace

Result<void> SystemdService::Install() {
  std::error_code ec;
  const fs::path unit = UnitPath();
  if (fs::exists(unit, ec)) return Fail(fmt::format("service {} already exists", config_.name));
  for (const auto& dir : options_.package_unit_dirs) {
    const fs::path packaged = fs::path(dir) / UnitName();
    if (fs::exists(packaged, ec)) {
      return Fail(fmt::format("service {} already exists ({}, from its package)", config_.name,
                              packaged.string()));
    }
  }
  std::string executable = options_.executable;
  if (executable.empty()) {
    auto running = RunningProgram();
    if (!running) return Fail(running.error());
    executable = *running;
  }
  auto text = SystemdUnitText(config_, executable);
  if (!text) return Fail(text.error());
  if (auto written = WriteFileAtomically(unit, *text); !written) return written;

  const std::vector<std::string> reload{"daemon-reload"};
  const std::vector<std::string> enable{"enable", UnitName()};
  auto registered = CheckExit(reload, systemctl(reload));
  if (registered) registered = CheckExit(enable, systemctl(enable));
  if (!registered) {
    // Leave nothing behind, so a later install is not told the service exists.
    fs::remove(unit, ec);
    (void)systemctl(reload);
    return registered;
  }
  return {};
}

Result<void> SystemdService::Uninstall() {
  std::error_code ec;
  const fs::path unit = UnitPath();
  if (!fs::exists(unit, ec)) return Fail(fmt::format("service {} is not installed", config_.name));
  const std::vector<std::string> disable{"disable", UnitName()};
  if (auto done = CheckExit(disable, systemctl(disable)); !done) return done;
  if (!fs::remove(unit, ec) && ec) {
    return Fail(fmt::format("remove {}: {}", unit.string(), ec.message()));
  }
  const std::vector<std::string> reload{"daemon-reload"};
  return CheckExit(reload, systemctl(reload));
}

Result<void> SystemdService::Start() {
  const std::vector<std::string> start{"start", UnitName()};
  return CheckExit(start, systemctl(start));
}

Result<bool> SystemdService::isStopped() {
  const std::vector<std::string> query{"is-active", UnitName()};
  auto ran = systemctl(query);
  if (!ran) return Fail(ran.error());
  // is-active exits non-zero for every state but "active"; only a missing answer is a failure.
  const std::string state = Trim(ran->out.substr(0, ran->out.find('\n')));
  if (state.empty()) {
    if (auto failed = CheckExit(query, ran); !failed) return Fail(failed.error());
    return Fail(fmt::format("systemctl {}: no state reported", Join(query)));
  }
  return state == "inactive" || state == "failed";
}

Result<void> SystemdService::Stop() {
  // A stop request to a service that is not running is refused, as service managers do
  // elsewhere; systemctl alone would report success.
  auto stopped = isStopped();
  if (!stopped) return Fail(stopped.error());
  if (*stopped) return Fail(fmt::format("service {} is not running", config_.name));
  // --no-block: the wait below, with its own time-out, is what waits for the stop.
  const std::vector<std::string> stop{"stop", "--no-block", UnitName()};
  if (auto asked = CheckExit(stop, systemctl(stop)); !asked) return asked;
  return WaitUntilStopped([this] { return isStopped(); }, options_.stop_timeout,
                          options_.poll_interval);
}

Result<void> SystemdService::Run(ServiceProgram& program) {
  // Handlers go in before Start, so a signal that arrives while it runs is not lost.
  StopSignalWaiter waiter;
  if (auto installed = waiter.Install(); !installed) return installed;
  if (auto started = program.Start(); !started) return started;
  waiter.Wait();
  return program.Stop();
}

}  // namespace nimbora::platform::posix

namespace nimbora::platform {

Result<std::unique_ptr<ServiceControl>> NewServiceControl(ServiceConfig config) {
  return std::unique_ptr<ServiceControl>(
      std::make_unique<posix::SystemdService>(std::move(config)));
}

// systemd starts the service with the unit's Environment= lines already set.
void AdoptRecordedEnvironment(const ServiceConfig&) {}

}  // namespace nimbora::platform
