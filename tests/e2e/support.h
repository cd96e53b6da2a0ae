#pragma once

// Helpers of the end-to-end tests: child processes with their own environment, polling with a
// time limit, read-only looks into SQLite files, and the two programs under test.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbora::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

std::string ReadFile(const fs::path& path);
int CountOccurrences(std::string_view text, std::string_view needle);

// Polls `done` every 50 ms until it holds or `timeout` has passed; true when it held.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

// A fresh temporary folder for one test's processes: their data, and a file for the output of
// each process start. It is removed when the test passed and kept, for a look, when it failed.
class RunFolder {
 public:
  // Under the system's temporary folder, named `prefix`-XXXXXX; root() is empty if that failed.
  explicit RunFolder(const std::string& prefix);
  ~RunFolder();
  RunFolder(const RunFolder&) = delete;
  RunFolder& operator=(const RunFolder&) = delete;

  const fs::path& root() const { return root_; }
  // A new file name for the output of one start of `name`.
  fs::path OutputFile(const std::string& name);

 private:
  fs::path root_;
  int starts_ = 0;
};

// A child process whose standard output and error go to one file. The destructor kills it.
class Process {
 public:
  // Variables mapped to nothing are removed from the environment inherited from this process.
  using Env = std::map<std::string, std::optional<std::string>>;

  // A program named without a folder is looked up in PATH. Standard output and error go to
  // `output_fd` instead when it is set (the caller keeps and closes its own descriptor).
  static std::unique_ptr<Process> Start(const std::vector<std::string>& argv, const Env& env,
                                        const fs::path& output, int output_fd = -1);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int signal_number) const;
  // The exit status (128 + n after signal n), or nothing while it still runs after `timeout`.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout);
  std::string Output() const { return ReadFile(output_); }
  bool WaitForOutput(std::string_view text, std::chrono::milliseconds timeout) const;

 private:
  Process(pid_t pid, fs::path output) : pid_(pid), output_(std::move(output)) {}

  pid_t pid_;
  fs::path output_;
  std::optional<int> status_;
};

// Rows of one query as text (NULL as "NULL"), from a database opened read-only; nothing when the
// file cannot be opened or the query fails (the reason goes to `error`).
using Rows = std::vector<std::vector<std::string>>;
std::optional<Rows> QueryDb(const fs::path& db, const std::string& sql,
                            std::string* error = nullptr);

// Runs statements on a database whose program is not running; the error text, or empty.
std::string ExecDb(const fs::path& db, const std::string& sql);

// The development collector, on an ephemeral port of 127.0.0.1.
class DevCollector {
 public:
  struct Options {
    std::vector<std::string> args;  // e.g. {"--require-approval"}
    std::string targets_file;       // served to the targets request when set
    std::string dns_host;           // answers DNS on <dns_host>:53 when set
    bool web = false;               // serves the plain-HTTP web target when set
    int port = 0;                   // on this port of 127.0.0.1, e.g. the one of a former start
    // Words in front of the program, such as a command that sets its environment.
    std::vector<std::string> wrapper;
  };

  // Starts it with its state in `state` (kept across starts: the CA and the probes it knows) and
  // its output in `output` (a file of its own for each start).
  static std::unique_ptr<DevCollector> Start(const fs::path& state, const fs::path& output,
                                             const Options& options);

  int port() const { return port_; }
  int web_port() const { return web_port_; }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  fs::path ca() const { return state_ / "ca.pem"; }
  fs::path db() const { return state_ / "collector.db"; }
  std::string Output() const { return process_->Output(); }
  bool WaitForOutput(std::string_view text, std::chrono::milliseconds timeout) const {
    return process_->WaitForOutput(text, timeout);
  }
  // SIGINT, then its exit status.
  std::optional<int> Stop();

 private:
  std::unique_ptr<Process> process_;
  fs::path state_;
  int port_ = 0;
  int web_port_ = 0;
};

// The agent run interactively with ProgramData=<program_data>; every ping stays on loopback.
class Agent {
 public:
  struct Options {
    std::string collector_url;  // NIMBORA_COLLECTOR_URL
    std::string collector_ca;   // NIMBORA_COLLECTOR_CA
    std::vector<std::string> args;
    std::string binary;  // the program to run; the agent when empty
    // Words in front of the program, such as a command that runs it as another user.
    std::vector<std::string> wrapper;
    int output_fd = -1;  // standard output and error, instead of the output file
  };

  static std::unique_ptr<Agent> Start(const fs::path& program_data, const fs::path& output,
                                      const Options& options);

  fs::path data_dir() const { return program_data_ / "Nimbora"; }
  fs::path db() const { return data_dir() / "NBStore.db"; }
  fs::path log_file() const { return data_dir() / "logs" / "agent.log"; }
  // The text log as far as this run wrote it.
  std::string Log() const;
  bool WaitForLog(std::string_view text, std::chrono::milliseconds timeout) const;
  std::string Output() const { return process_->Output(); }
  Process& process() { return *process_; }
  // SIGINT, then its exit status within `timeout`.
  std::optional<int> Stop(std::chrono::milliseconds timeout = 5s);

 private:
  std::unique_ptr<Process> process_;
  fs::path program_data_;
  std::uintmax_t log_offset_ = 0;
};

// A TCP port of 127.0.0.1 that is bound but not listening, so every connection to it is refused
// for as long as this lives.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// GET http://127.0.0.1:9898<path> as the console asks it; nothing when no answer came.
struct ApiReply {
  int status = 0;
  std::string body;
};
std::optional<ApiReply> GetLocalApi(const std::string& path);
// The /status record, or nothing when the agent does not answer 200 with JSON.
std::optional<Json> GetStatus();

// The built programs, passed in by the build.
std::string AgentBinary();
std::string CollectorBinary();

}  // namespace nimbora::e2e
