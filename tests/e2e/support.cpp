/*
 * Starts the programs under test as child processes and judges them from outside, by their output,
 * exit status, log, SQLite files and local HTTP answers. DevCollector::Start and Agent::Start
 * build a command line and hand it to Process::Start, which owns the child from then on. The
 * collector is waited for until its ports are known, while the agent is returned at once, so its
 * callers wait for a log line. Timed waits go through WaitUntil. Process remembers the exit status
 * once it has it, and from then on leaves the process id alone.
 */
#include "tests/e2e/support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace nimbora::e2e {

// A file that cannot be opened reads as empty text, so WaitForOutput and WaitForLog can begin
// polling before the child has created it.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

int CountOccurrences(std::string_view text, std::string_view needle) {
  int count = 0;
  // The search goes on behind the whole match, so overlaps do not count: "aa" occurs once in
  // "aaa". The needle must not be empty, since its length is the step.
  for (auto at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

RunFolder::RunFolder(const std::string& prefix) {
  // mkdtemp writes the final name over the X's in this buffer, so it has to be a writable string.
  // On failure root_ stays empty.
  std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) != nullptr) root_ = pattern;
}

RunFolder::~RunFolder() {
  if (root_.empty()) return;
  // This asks about the test running now, so the folder must be destroyed within that test, as a
  // local or a fixture member.
  if (::testing::Test::HasFailure()) {
    std::fprintf(stderr, "test files kept in %s\n", root_.c_str());
    return;
  }
  // The overload with an error code keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

fs::path RunFolder::OutputFile(const std::string& name) {
  // One counter serves all names: "agent" and then "collector" give agent-1.out and
  // collector-2.out. A fresh file matters because Process appends, and a ready line from an
  // earlier start would satisfy a wait at once.
  return root_ / (name + "-" + std::to_string(++starts_) + ".out");
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // The condition comes before the deadline, so a timeout of zero still checks once.
    // WaitExit(0ms) depends on that.
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

std::unique_ptr<Process> Process::Start(const std::vector<std::string>& argv, const Env& env,
                                        const fs::path& output, int output_fd) {
  std::map<std::string, std::string> merged;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    // Only the first '=' separates, so "A=b=c" is the variable A with the value "b=c".
    const auto eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    merged[std::string(text.substr(0, eq))] = std::string(text.substr(eq + 1));
  }
  // Applied after the inherited variables so that the caller's win. An empty string still sets a
  // variable; only nullopt removes it.
  for (const auto& [name, value] : env) {
    if (value) {
      merged[name] = *value;
    } else {
      merged.erase(name);
    }
  }
  std::vector<std::string> env_text;
  for (const auto& [name, value] : merged) env_text.push_back(name + "=" + value);
  // Pointers are taken only when env_text is complete, because a growing vector moves its strings
  // and would leave them dangling.
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  // posix_spawnp takes pointers to non-const characters, hence the copy. argv needs at least one
  // word, the program.
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A child that reads its input gets end of file instead of waiting on the test's terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (output_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, output_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
  }
  // Actions run in the order added, so descriptor 1 already has its target here. Both streams then
  // share one open file and keep their order in it.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // The test's own blocked or ignored signals must not leak into the child.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Without these flags the mask and the default set above would be ignored.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argp[0], &actions, &attr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns the error number itself, so the message is made from rc and not from
  // errno.
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(rc);
    return nullptr;
  }
  return std::unique_ptr<Process>(new Process(pid, output));
}

Process::~Process() {
  // With a status stored the child has been reaped and its id may belong to another process.
  // Otherwise SIGKILL, which cannot be caught, lets the waitpid below do without a time limit, and
  // that call leaves no zombie.
  if (status_) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

void Process::Signal(int signal_number) const {
  // An exited child that is not yet reaped still holds its id, so the signal cannot reach a
  // stranger.
  if (!status_) ::kill(pid_, signal_number);
}

std::optional<int> Process::WaitExit(std::chrono::milliseconds timeout) {
  // The result is ignored because status_ tells the same: still empty after a timeout. Later calls
  // return the stored status at once.
  WaitUntil(
      [this] {
        if (status_) return true;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
        // Death by SIGKILL, signal 9, becomes 137, as a shell reports it.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
      },
      timeout);
  return status_;
}

bool Process::WaitForOutput(std::string_view text, std::chrono::milliseconds timeout) const {
  // The whole file is searched each time, so text written before the call counts too.
  return WaitUntil([&] { return Output().find(text) != std::string::npos; }, timeout);
}

std::optional<Rows> QueryDb(const fs::path& db, const std::string& sql, std::string* error) {
  auto fail = [error](const std::string& why) -> std::optional<Rows> {
    if (error) *error = why;
    return std::nullopt;
  };
  if (!fs::exists(db)) return fail("no file " + db.string());
  sqlite3* conn = nullptr;
  // Read-only, so the test can never repair or alter what the program left behind.
  const int rc = sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr);
  // SQLite can hand out a connection even when opening fails, so the guard takes it before rc is
  // looked at.
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> guard(conn, sqlite3_close);
  if (rc != SQLITE_OK) return fail(conn ? sqlite3_errmsg(conn) : sqlite3_errstr(rc));
  // The program may hold a lock while the test looks; the query then waits up to five seconds
  // before it fails as busy.
  sqlite3_busy_timeout(conn, 5000);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(conn, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    return fail(sqlite3_errmsg(conn));
  }
  // Declared after the connection's guard and so destroyed before it: sqlite3_close refuses while
  // a statement is still open.
  std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> stmt_guard(stmt, sqlite3_finalize);
  Rows rows;
  int step = SQLITE_OK;
  while ((step = sqlite3_step(stmt)) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      // SQLite converts other types to text, 42 to "42". The pointer lasts only until the next
      // step, so the text is copied.
      const auto* text = sqlite3_column_text(stmt, i);
      row.emplace_back(text ? reinterpret_cast<const char*>(text) : "NULL");
    }
    rows.push_back(std::move(row));
  }
  // The loop also ends on an error; the rows read so far are then dropped, not returned as a
  // complete result.
  if (step != SQLITE_DONE) return fail(sqlite3_errmsg(conn));
  return rows;
}

namespace {

// The number after `prefix` in the first line of `output` that holds it; 0 when none.
int PortAfter(const std::string& output, std::string_view prefix) {
  const auto at = output.find(prefix);
  if (at == std::string::npos) return 0;
  // atoi stops at the first character that is no digit, so a line ending in ":43121" gives 43121.
  return std::atoi(output.c_str() + at + prefix.size());
}

}  // namespace

std::unique_ptr<DevCollector> DevCollector::Start(const fs::path& state, const fs::path& output,
                                                  const Options& options) {
  // The wrapper's words come first, which makes the wrapper the program that is started. Port 0
  // lets the system choose, and the real port is read from the output below.
  std::vector<std::string> argv = options.wrapper;
  argv.insert(argv.end(), {CollectorBinary(), "--listen",
                           "127.0.0.1:" + std::to_string(options.port), "--state", state.string()});
  if (!options.targets_file.empty()) {
    argv.insert(argv.end(), {"--targets", options.targets_file});
  }
  if (!options.dns_host.empty())
    argv.insert(argv.end(), {"--dns-listen", options.dns_host + ":53"});
  if (options.web) argv.insert(argv.end(), {"--web-listen", "127.0.0.1:0"});
  argv.insert(argv.end(), options.args.begin(), options.args.end());

  auto collector = std::unique_ptr<DevCollector>(new DevCollector());
  collector->state_ = state;
  collector->process_ = Process::Start(argv, {}, output);
  if (!collector->process_) return nullptr;
  // Certificates are made at first start, which takes a moment.
  const std::string last_line =
      options.web ? "web target on http://127.0.0.1:" : "approvals file: ";
  // An early exit ends the wait too, instead of using up the 20 seconds. It also counts as ready,
  // so the port checks below decide whether the start succeeded.
  const bool ready = WaitUntil(
      [&] {
        return collector->Output().find(last_line) != std::string::npos ||
               collector->process_->WaitExit(0ms).has_value();
      },
      20s);
  const std::string text = collector->Output();
  collector->port_ = PortAfter(text, "listening on https://127.0.0.1:");
  collector->web_port_ = PortAfter(text, "web target on http://127.0.0.1:");
  if (!ready || collector->port_ == 0 || (options.web && collector->web_port_ == 0)) {
    ADD_FAILURE() << "the development collector did not start:\n" << text;
    return nullptr;
  }
  return collector;
}

std::optional<int> DevCollector::Stop() {
  // With a wrapper this signals the wrapper's process, which must have replaced itself with the
  // collector or pass SIGINT on.
  process_->Signal(SIGINT);
  return process_->WaitExit(10s);
}

std::unique_ptr<Agent> Agent::Start(const fs::path& program_data, const fs::path& output,
                                    const Options& options) {
  std::vector<std::string> argv = options.wrapper;
  argv.push_back(options.binary.empty() ? AgentBinary() : options.binary);
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  // An empty URL or CA option still sets its variable, so a value from the tester's own
  // environment does not get through.
  const Process::Env env = {
      {"ProgramData", program_data.string()},
      {"NIMBORA_COLLECTOR_URL", options.collector_url},
      {"NIMBORA_COLLECTOR_CA", options.collector_ca},
      {"NIMBORA_PING_PROBE_ADDRESS", "127.0.0.1"},
      // Interactive, whatever started the tests.
      {"INVOCATION_ID", std::nullopt},
  };
  auto agent = std::unique_ptr<Agent>(new Agent());
  agent->program_data_ = program_data;
  // The text log outlives a run; only what this run appends is its own.
  std::error_code ec;
  // Measured before the start, or the first lines of this run could be taken for old ones. With
  // 1200 bytes left over, Log() begins at byte 1200; a missing log counts as 0.
  const auto size = fs::file_size(agent->log_file(), ec);
  agent->log_offset_ = ec ? 0 : size;
  agent->process_ = Process::Start(argv, env, output, options.output_fd);
  if (!agent->process_) return nullptr;
  return agent;
}

std::string Agent::Log() const {
  const std::string text = ReadFile(log_file());
  // A log shorter than the offset was replaced or cut, so all of it is returned; substr would
  // throw here.
  return text.size() >= log_offset_ ? text.substr(log_offset_) : text;
}

bool Agent::WaitForLog(std::string_view text, std::chrono::milliseconds timeout) const {
  return WaitUntil([&] { return Log().find(text) != std::string::npos; }, timeout);
}

std::optional<int> Agent::Stop(std::chrono::milliseconds timeout) {
  process_->Signal(SIGINT);
  return process_->WaitExit(timeout);
}

std::string ExecDb(const fs::path& db, const std::string& sql) {
  sqlite3* conn = nullptr;
  // Without the create flag a wrong path is an error and not a new, empty database.
  const int rc = sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READWRITE, nullptr);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> guard(conn, sqlite3_close);
  if (rc != SQLITE_OK) return conn ? sqlite3_errmsg(conn) : sqlite3_errstr(rc);
  char* message = nullptr;
  // Statements run in turn up to the first failure. The message belongs to SQLite, so it is copied
  // before sqlite3_free.
  if (sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message ? message : "unknown error";
    sqlite3_free(message);
    return text;
  }
  return {};
}

RefusingPort::RefusingPort() {
  // Close-on-exec keeps children from inheriting the socket, which would hold the port after this
  // object is gone.
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The address carries port 0, so bind picks a free one and getsockname reads it back. port_
  // stays 0 if a step fails.
  if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port_ = ntohs(address.sin_port);
  }
}

RefusingPort::~RefusingPort() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<ApiReply> GetLocalApi(const std::string& path) {
  httplib::Client client("127.0.0.1", 9898);
  client.set_connection_timeout(2, 0);
  client.set_read_timeout(2, 0);
  auto res = client.Get(path.c_str());
  // Only a failed exchange, such as a timeout, gives nothing; a 404 is still a reply.
  if (!res) return std::nullopt;
  return ApiReply{res->status, res->body};
}

std::optional<Json> GetStatus() {
  auto reply = GetLocalApi("/status");
  if (!reply || reply->status != 200) return std::nullopt;
  // With exceptions off, bad JSON gives a discarded value, so a caller can poll this without
  // catching anything.
  Json status = Json::parse(reply->body, nullptr, false);
  if (status.is_discarded()) return std::nullopt;
  return status;
}

std::string AgentBinary() { return NIMBORA_E2E_AGENT; }
std::string CollectorBinary() { return NIMBORA_E2E_COLLECTOR; }

}  // namespace nimbora::e2e
