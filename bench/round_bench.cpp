// One check round over N loopback targets, through the agent's own check, retry and save path
// into a real store, measured for time, CPU, memory and the spread of the task starts.
//
//   nimbora-bench-round --targets N [--types port,http,dns,ping] [--keep]
//   nimbora-bench-round --case CASE --list FILE [--keep]
//
// The second form checks the targets of one side-by-side case (see compare_cases.h), one per
// line of FILE, against servers another process runs.
//
// Human lines first; the last line is one JSON object with the figures.

#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/this_coro.hpp>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bench/compare_cases.h"
#include "bench/loopback_servers.h"
#include "internal/engine/checks/check.h"
#include "internal/engine/checks/checks.h"
#include "internal/engine/store/records.h"
#include "internal/engine/store/store.h"
#include "internal/engine/store/store_records.h"
#include "internal/platform/memory.h"
#include "internal/platform/process.h"
#include "internal/runtime/context.h"
#include "internal/runtime/loop.h"
#include "internal/shared/log.h"
#include "internal/shared/paths.h"

namespace nimbora::bench {
namespace {

namespace fs = std::filesystem;
using engine::Metric;
using engine::Store;
using engine::Target;
using runtime::Clock;
using namespace std::chrono_literals;

// The agent's limit on the load of the targets, and its pause between attempts.
constexpr auto kLoadLimit = 10s;
constexpr auto kRetryPause = 1s;

// The goals a round must meet.
constexpr double kGoalSpreadMs = 100;
// Compared with the CPU time net of the loopback server thread, over the targets asked for: 2 s
// for 10000 targets is exactly 200 us, and that already misses the goal.
constexpr double kGoalCpuUsPerCheck = 200;
// Compared with the peak of the whole process, which includes the loopback servers when they run
// inside it.
constexpr double kGoalPeakRssMb = 100;

// What a target is, and what its metric must say.
enum class Kind : std::uint8_t {
  kPortOpen,
  kPortRefused,
  kHttpOk,
  kHttpMissing,
  kHttpNoHead,
  kDnsKnown,
  kDnsMissing,
  kPing,
};

// The label is only for the report; the status and code are what Recorder::Checked compares with
// the check's result.
struct KindInfo {
  const char* label;
  std::int8_t status;
  const char* code;
};

// Gives the expected outcome of each kind. The 405 kind expects success, because the check is
// meant to try GET after HEAD was turned down. A new kind needs a case here, or it gets the "?"
// entry and an expected status of 0.
KindInfo Info(Kind kind) {
  switch (kind) {
    case Kind::kPortOpen:
      return {"port open", 1, ""};
    case Kind::kPortRefused:
      return {"port refused", 0, "CONNECTION_REFUSED"};
    case Kind::kHttpOk:
      return {"http 200", 1, ""};
    case Kind::kHttpMissing:
      return {"http 404", 0, "HTTP_4XX"};
    case Kind::kHttpNoHead:
      return {"http HEAD 405, GET 200", 1, ""};
    case Kind::kDnsKnown:
      return {"dns answered", 1, ""};
    case Kind::kDnsMissing:
      return {"dns NXDOMAIN", 0, "DNS_FAILURE"};
    case Kind::kPing:
      return {"ping", 1, ""};
  }
  return {"?", 0, ""};
}

// Kept per task, small on purpose: it lives in the measured process.
struct TaskRecord {
  Clock::time_point start{};
  Clock::time_point checked{};
  Clock::time_point saved{};
  // Filled in by Run before the round starts; the round itself only reads it.
  Kind kind = Kind::kPing;
  // Set as the task starts. Records where it is still false are left out of the figures, since
  // their time points were never set.
  bool ran = false;
  bool as_expected = false;
  bool save_ok = false;
};

// The two command forms fill this differently: --targets sets the count directly, while --case and
// --list set compare and list, from which ParseArgs derives the count and the single type.
struct Args {
  int targets = 0;
  std::vector<std::string> types = {"port", "http", "dns", "ping"};
  bool keep = false;
  std::optional<CompareCase> compare;
  std::vector<std::string> list;  // the compared case's targets
};

void Usage() {
  std::fprintf(stderr,
               "usage: nimbora-bench-round --targets N [--types port,http,dns,ping] [--keep]\n"
               "       nimbora-bench-round --case CASE --list FILE [--keep]\n");
}

// Returns nothing for an unknown option, a missing value or a bad combination, and main then
// prints the usage. An option that needs a value but stands last falls through to the final else.
std::optional<Args> ParseArgs(int argc, char** argv) {
  Args args;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--targets" && i + 1 < argc) {
      const std::string_view value = argv[++i];
      const auto [ptr, ec] =
          std::from_chars(value.data(), value.data() + value.size(), args.targets);
      // The whole value must be consumed: "12x" stops at the x and is refused, as are zero,
      // negative numbers and values that do not fit an int.
      if (ec != std::errc() || ptr != value.data() + value.size() || args.targets <= 0) {
        return std::nullopt;
      }
    } else if (arg == "--types" && i + 1 < argc) {
      // The named types replace the default four instead of adding to them.
      args.types.clear();
      std::stringstream list{std::string(argv[++i])};
      std::string type;
      while (std::getline(list, type, ',')) {
        if (type != "port" && type != "http" && type != "dns" && type != "ping") {
          std::fprintf(stderr, "unknown type %s\n", type.c_str());
          return std::nullopt;
        }
        // A repeated type is dropped, since PlanTargets deals targets out by position in this list
        // and a second "port" would give ports a double share.
        if (std::find(args.types.begin(), args.types.end(), type) == args.types.end()) {
          args.types.push_back(type);
        }
      }
      if (args.types.empty()) return std::nullopt;
    } else if (arg == "--keep") {
      args.keep = true;
    } else if (arg == "--case" && i + 1 < argc) {
      args.compare = ParseCompareCase(argv[++i]);
      if (!args.compare) return std::nullopt;
    } else if (arg == "--list" && i + 1 < argc) {
      std::ifstream file(argv[++i]);
      if (!file) return std::nullopt;
      std::string line;
      while (std::getline(file, line)) {
        if (!line.empty()) args.list.push_back(line);
      }
      if (args.list.empty()) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  // --case and --list are valid only together: one without the other makes the two sides differ.
  if (args.compare.has_value() != !args.list.empty()) return std::nullopt;
  if (args.compare) {
    // The list decides the count, replacing any --targets value given as well.
    args.targets = static_cast<int>(args.list.size());
    const CompareCase c = *args.compare;
    const bool port = c == CompareCase::kTcpOpen || c == CompareCase::kTcpRefused;
    args.types = {port                        ? "port"
                  : c == CompareCase::kHttpOk ? "http"
                  : c == CompareCase::kDns    ? "dns"
                                              : "ping"};
  }
  // Catches a command line with neither form, where the count is still 0.
  if (args.targets <= 0) return std::nullopt;
  return args;
}

bool Has(const Args& args, std::string_view type) {
  return std::find(args.types.begin(), args.types.end(), type) != args.types.end();
}

// A port or HTTP target holds its socket and the server's end while it runs, a DNS target its
// resolver's socket; four per target leaves room for the servers, the store and the process.
rlim_t WantedDescriptors(int targets) { return static_cast<rlim_t>(targets) * 4 + 4096; }

// The soft limit the agent's own start-up left in force.
rlim_t DescriptorLimit() {
  // Starts zeroed, so a failed call reads as a limit of 0.
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_cur;
}

struct CpuUse {
  std::chrono::microseconds user{};
  std::chrono::microseconds system{};
  std::chrono::microseconds total() const { return user + system; }
  // Works on user and system time apart, for the difference between a later reading and an earlier
  // one.
  CpuUse operator-(const CpuUse& o) const { return {user - o.user, system - o.system}; }
};

// RUSAGE_SELF covers all threads of the process, RUSAGE_THREAD only the calling one. For the
// latter, both readings of a difference must therefore be taken on the thread being measured.
CpuUse CpuTime(int who) {
  rusage usage{};
  getrusage(who, &usage);
  const auto micros = [](const timeval& tv) {
    return std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
  };
  return {micros(usage.ru_utime), micros(usage.ru_stime)};
}

// A high-water mark since the process started: it never falls, so memory used during set-up counts
// too.
double PeakRssMb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

double CurrentRssMb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The kernel writes this as "VmRSS:   51200 kB". strtod skips the blanks, stops at the unit
    // and yields 51200, which is 50 MB. Without such a line the result is 0.
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return 0;
}

bool RawIcmpAvailable() {
  // Raw sockets need root or CAP_NET_RAW. The socket is opened only to learn whether that is
  // granted, and the answer goes into the report.
  const int fd = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
  if (fd < 0) return false;
  close(fd);
  return true;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Padded to six digits, so index 42 becomes "bench-000042". Larger indexes simply get longer, and
// IndexOf reads them just the same.
std::string TargetID(int index) { return fmt::format("bench-{:06d}", index); }

std::optional<int> IndexOf(std::string_view id) {
  int index = 0;
  if (!id.starts_with("bench-")) return std::nullopt;
  const auto digits = id.substr(6);
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
  // Text after the number, or no number at all, gives nothing rather than a partial index.
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  return index;
}

// Spreads the targets evenly over the kinds asked for, and within a kind over its peers and
// outcomes.
std::vector<std::pair<Target, Kind>> PlanTargets(const Args& args, const LoopbackServers& peers) {
  std::vector<std::pair<Target, Kind>> plan;
  plan.reserve(args.targets);
  const int kinds = static_cast<int>(args.types.size());
  for (int i = 0; i < args.targets; ++i) {
    // Types are dealt out in turn and j counts within one type. With all four types, target 13 is
    // an HTTP target (13 % 4 = 1) with j = 3, hence the /nohead path.
    const std::string& type = args.types[i % kinds];
    const int j = i / kinds;
    Target t;
    t.ID = TargetID(i);
    t.Type = type;
    Kind kind = Kind::kPing;
    if (type == "port") {
      // Three open ports to one refused one.
      const bool refused = j % 4 == 3;
      const auto& list = refused ? peers.refused_ports() : peers.open_ports();
      // The modulo needs a non-empty list, which Run provides by starting servers for each type in
      // args.types.
      const auto& peer = list[j % list.size()];
      t.Host = peer.host;
      t.Port = std::to_string(peer.port);
      kind = refused ? Kind::kPortRefused : Kind::kPortOpen;
    } else if (type == "http") {
      const auto& peer = peers.http_servers()[j % peers.http_servers().size()];
      const char* path = kHttpOkPath;
      kind = Kind::kHttpOk;
      // Of every four HTTP targets, two ask for /ok, one for /missing and one for /nohead.
      if (j % 4 == 2) {
        path = kHttpMissingPath;
        kind = Kind::kHttpMissing;
      } else if (j % 4 == 3) {
        path = kHttpNoHeadPath;
        kind = Kind::kHttpNoHead;
      }
      t.Host = fmt::format("http://{}:{}{}", peer.host, peer.port, path);
    } else if (type == "dns") {
      const auto& peer = peers.dns_servers()[j % peers.dns_servers().size()];
      t.Host = peer.host;
      const bool missing = j % 4 == 3;
      // The j in the name makes each query different: h2.up.bench.test is answered,
      // h3.nx.bench.test is denied.
      t.FQDN =
          missing ? fmt::format("h{}.nx.bench.test", j) : fmt::format("h{}.{}", j, kDnsKnownZone);
      kind = missing ? Kind::kDnsMissing : Kind::kDnsKnown;
    } else {
      // A distinct address per target, all routed to lo.
      t.Host = PingAddress(j);
    }
    plan.emplace_back(std::move(t), kind);
  }
  return plan;
}

// The compared case's targets, all with its one outcome.
std::vector<std::pair<Target, Kind>> PlanFromList(const Args& args) {
  std::vector<std::pair<Target, Kind>> plan;
  plan.reserve(args.list.size());
  for (std::size_t j = 0; j < args.list.size(); ++j) {
    Target t;
    t.ID = TargetID(static_cast<int>(j));
    t.Type = args.types.front();
    // HTTP and ping lines are kept whole as the host; the port and DNS cases below replace this
    // with the parsed parts.
    t.Host = args.list[j];
    Kind kind = Kind::kPing;
    // compare is read without a check, so this may be called only for the --case form.
    switch (*args.compare) {
      case CompareCase::kTcpOpen:
      case CompareCase::kTcpRefused:
        std::tie(t.Host, t.Port) = SplitHostPort(args.list[j]);
        kind = *args.compare == CompareCase::kTcpOpen ? Kind::kPortOpen : Kind::kPortRefused;
        break;
      case CompareCase::kHttpOk:
        kind = Kind::kHttpOk;
        break;
      case CompareCase::kDns:
        // The check always asks port 53.
        t.Host = SplitHostPort(args.list[j]).first;
        // The list repeats the responder's address, so the names are what sets these targets
        // apart.
        t.FQDN = fmt::format("h{}.{}", j, kDnsKnownZone);
        kind = Kind::kDnsKnown;
        break;
      case CompareCase::kIcmp:
        break;
    }
    plan.emplace_back(std::move(t), kind);
  }
  return plan;
}

// CPU time the store thread has used so far, read on that thread.
runtime::Task<std::chrono::microseconds> StoreThreadCpu(Store& db) {
  // The job makes no use of the database. It goes through the store only because RUSAGE_THREAD has
  // to be read on the store's own thread.
  engine::StoreJob<std::chrono::microseconds> job =
      [](engine::Db&) -> Result<std::chrono::microseconds> {
    return CpuTime(RUSAGE_THREAD).total();
  };
  auto cpu = co_await db.Run(runtime::Context::Background(), job);
  // A failed reading counts as zero instead of ending the round.
  co_return cpu ? *cpu : std::chrono::microseconds{};
}

// Notes the times and the outcome of each task as the agent's own per-target task reports them.
// Its records are found by the target's ID, which holds the index.
class Recorder final : public engine::CheckObserver {
 public:
  // Keeps a plain pointer, so the vector must outlive the recorder and must not be resized while
  // checks run.
  explicit Recorder(std::vector<TaskRecord>* records) : records_(records) {}

  // Neither the ID nor the range is checked here. RunRound goes through all loaded IDs before the
  // first check starts, and that pass is what makes this access valid.
  TaskRecord& Of(const Target& target) { return (*records_)[*IndexOf(target.ID)]; }

  void Checked(const Target& target, const engine::CheckResult& result) override {
    TaskRecord& record = Of(target);
    // The clock is read first, so comparing and logging do not count as check time.
    record.checked = Clock::now();
    const KindInfo want = Info(record.kind);
    // Status, code and names must all agree. A refused port that fails with some other code has
    // the right status and is still counted as unexpected.
    record.as_expected = result.status == want.status && result.error_code == want.code &&
                         result.names == engine::CheckResult::Names::kTarget;
    if (!record.as_expected) {
      NB_LOG("bench: {} {} ({}): status {} code \"{}\" message \"{}\"", target.ID, target.Host,
             want.label, result.status, result.error_code, result.error_msg);
    }
  }

  void Saved(const Target& target, const Result<void>& saved) override {
    TaskRecord& record = Of(target);
    record.saved = Clock::now();
    record.save_ok = saved.has_value();
  }

 private:
  // Tasks on several event loops write here without a lock; that works because each target has a
  // record of its own.
  std::vector<TaskRecord>* records_;
};

struct RoundFigures {
  // When this is not empty the round did not take place, and Run reports it and ignores the other
  // fields.
  std::string error;
  std::size_t loaded = 0;
  Clock::duration load{};
  Clock::duration wall{};
  CpuUse process_cpu{};
  // Covers only the loop thread that runs RunRound; the report lists the remaining loops together
  // with the store and other threads.
  CpuUse loop_cpu{};
  std::size_t loops = 0;
  std::chrono::microseconds server_cpu{};
  std::chrono::microseconds store_cpu{};
  double rss_before_mb = 0;
};

// Runs on the event loop and hands its result back through the promise. Each return path must set
// it exactly once, because Run blocks on the future. The pointers are borrowed from Run, which
// keeps their targets alive until the loop is gone.
runtime::Task<void> RunRound(std::shared_ptr<Store> db, LoopbackServers* peers, bool ping_mode,
                             std::vector<TaskRecord>* records, std::promise<RoundFigures>* out) {
  RoundFigures figures;
  figures.loops = runtime::BurstExecutors(co_await asio::this_coro::executor).size();
  auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
  // The engine decides the ping mode once before the first round.
  if (ping_mode) co_await engine::setPingMode();

  // Read the targets as a round does.
  const auto load_start = Clock::now();
  auto [load_ctx, cancel_load] = runtime::WithTimeout(ctx, kLoadLimit);
  auto targets = co_await db->Run<std::vector<Target>>(
      load_ctx, [](engine::Db& conn) { return engine::SelectTargets(conn); });
  figures.load = Clock::now() - load_start;
  if (!targets) {
    figures.error = "load targets: " + targets.error().message();
    cancel_load();
    out->set_value(std::move(figures));
    co_return;
  }
  figures.loaded = targets->size();
  // Every ID is checked before any task starts, since Recorder::Of indexes the records with it
  // directly.
  for (const auto& t : *targets) {
    const auto index = IndexOf(t.ID);
    if (!index || *index >= static_cast<int>(records->size())) {
      figures.error = "unexpected target id " + t.ID;
      out->set_value(std::move(figures));
      co_return;
    }
  }
  // Taken with the targets loaded but no check started, so the gap to the peak shows what the
  // round itself adds.
  figures.rss_before_mb = CurrentRssMb();

  // The readings that wait for another thread come first, and the loop, process and wall readings
  // last, right before the burst. Afterwards the order is reversed, so the cost of asking the
  // other threads stays out of the wall and process figures.
  const auto server_cpu0 = peers ? peers->ThreadCpuTime() : std::chrono::microseconds{};
  const auto store_cpu0 = co_await StoreThreadCpu(*db);
  // Pairs with the reading after the burst. Both must come from this same loop thread, or their
  // difference means nothing.
  const auto loop_cpu0 = CpuTime(RUSAGE_THREAD);
  const auto process_cpu0 = CpuTime(RUSAGE_SELF);
  const auto start = Clock::now();
  // Spread over the loops as the agent's round does.
  auto& list = *targets;
  Recorder recorder(records);
  // Captures this coroutine's locals by reference. They stay alive only because the coroutine
  // waits for RunBurst before it goes on.
  std::function<runtime::LeanTask<void>(std::size_t)> check_one = [&](std::size_t i) {
    TaskRecord& record = recorder.Of(list[i]);
    // Stamped before checkTarget is called, so the start spread shows when the burst reached each
    // task and not how long its check took.
    record.start = Clock::now();
    record.ran = true;
    return engine::checkTarget(ctx, db, list[i], kRetryPause, &recorder);
  };
  co_await runtime::RunBurst(list.size(), std::move(check_one), std::string("check"));
  figures.wall = Clock::now() - start;
  figures.process_cpu = CpuTime(RUSAGE_SELF) - process_cpu0;
  figures.loop_cpu = CpuTime(RUSAGE_THREAD) - loop_cpu0;
  figures.store_cpu = co_await StoreThreadCpu(*db) - store_cpu0;
  // With the peers in another process there is nothing to subtract, and the figure stays zero.
  if (peers) figures.server_cpu = peers->ThreadCpuTime() - server_cpu0;
  cancel_load();
  cancel();
  out->set_value(std::move(figures));
}

// Looks for the ping mode the engine chose in the text log.
std::string PingModeFromLog() {
  std::ifstream log(shared::GetLogFilePath());
  std::string line;
  std::string mode = "unknown (no ping mode line in the text log)";
  // Reads to the end, so the last matching line wins. The two phrases must stay the same as the
  // agent's log messages, or the mode is reported as unknown.
  while (std::getline(log, line)) {
    if (line.find("Privileged ping mode detected") != std::string::npos) mode = "privileged";
    if (line.find("Using unprivileged mode") != std::string::npos) mode = "unprivileged";
  }
  return mode;
}

// Takes a copy because nth_element reorders the values. The position is p * (n - 1) rounded down:
// for 200 values and p = 0.99 that is 197.01, so index 197 of the sorted order. An empty input
// gives a zero value.
template <typename T>
T Percentile(std::vector<T> values, double p) {
  if (values.empty()) return T{};
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), values.begin() + at, values.end());
  return values[at];
}

// Sets up a throwaway store and the peers, runs one round, then reports. The exit code is 0 when
// each target left one metric and had its planned outcome. Missed time, CPU or memory goals are
// printed but do not change it.
int Run(const Args& args) {
  const rlim_t descriptors = DescriptorLimit();

  std::string dir_template = (fs::temp_directory_path() / "nimbora-bench-round-XXXXXX").string();
  // mkdtemp overwrites the X characters in place, so it needs the string's own writable buffer;
  // the final name is read back from it afterwards.
  if (mkdtemp(dir_template.data()) == nullptr) {
    std::fprintf(stderr, "cannot make a temporary folder\n");
    return 1;
  }
  const fs::path dir = dir_template;
  // Has to come before logging starts and the database path is asked for, so that both end up in
  // the temporary folder.
  setenv("ProgramData", dir.c_str(), 1);
  // The mode probe echoes to loopback instead of the outside address it uses in service.
  setenv("NIMBORA_PING_PROBE_ADDRESS", "127.0.0.1", 1);
  (void)shared::InitLogging(shared::ConsoleEcho::kOn);

  // A compared case's servers run in another process.
  std::unique_ptr<LoopbackServers> peers;
  if (!args.compare) {
    LoopbackOptions peer_options;
    // Servers for types not asked for are left out, so they cost neither sockets nor memory.
    if (!Has(args, "port")) peer_options.open_ports = peer_options.refused_ports = 0;
    if (!Has(args, "http")) peer_options.http_servers = 0;
    if (!Has(args, "dns")) peer_options.dns_servers = 0;
    auto started = LoopbackServers::Start(peer_options);
    if (!started) {
      std::fprintf(stderr, "loopback servers: %s\n", started.error().message().c_str());
      return 1;
    }
    peers = std::move(*started);
  }

  auto plan = args.compare ? PlanFromList(args) : PlanTargets(args, *peers);
  std::vector<TaskRecord> records(plan.size());
  std::map<Kind, int> planned;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    // Position i in the plan equals the number in that target's ID, so the records line up with
    // what IndexOf returns later.
    records[i].kind = plan[i].second;
    ++planned[plan[i].second];
  }

  std::shared_ptr<Store> db = engine::OpenDatabase(shared::GetDatabasePath());
  auto background = runtime::Context::Background();
  const auto insert_start = Clock::now();
  // All targets go in within one store job, which stops at the first insert that fails.
  auto inserted = db->RunSync<void>(background, [&plan](engine::Db& conn) -> Result<void> {
    for (const auto& [target, kind] : plan) {
      if (auto r = engine::InsertTarget(conn, target); !r) return r;
    }
    return {};
  });
  const auto insert_time = Clock::now() - insert_start;
  if (!inserted) {
    std::fprintf(stderr, "insert targets: %s\n", inserted.error().message().c_str());
    return 1;
  }
  // The round loads its own copy of the targets from the store. Freeing the plan first avoids
  // holding both at once, which would raise the measured peak.
  plan.clear();
  plan.shrink_to_fit();

  const bool ping = Has(args, "ping");
  const bool raw_icmp = RawIcmpAvailable();

  std::promise<RoundFigures> promise;
  auto future = promise.get_future();
  RoundFigures figures;
  {
    runtime::EventLoop loop;
    loop.Start();
    // The coroutine works with pointers to the records, the promise and the peers. All of them are
    // declared outside this block, so they outlive the loop.
    runtime::Spawn(loop.executor(), RunRound(db, peers.get(), ping, &records, &promise), "round");
    figures = future.get();
    // Idle HTTP connections and the loop go away here, before the store is read back.
  }
  if (!figures.error.empty()) {
    std::fprintf(stderr, "round: %s\n", figures.error.c_str());
    return 1;
  }

  // Every target must have left exactly one metric.
  auto stored = db->RunSync<std::vector<Metric>>(background, [&args](engine::Db& conn) {
    // The limit lies well above the expected count: 1000 targets allow 2010 rows, so duplicate
    // rows show up in the count instead of being cut off.
    return engine::SelectMetricBatch(conn, args.targets * 2 + 10);
  });
  if (!stored) {
    std::fprintf(stderr, "read metrics: %s\n", stored.error().message().c_str());
    return 1;
  }
  std::unordered_map<std::string, int> per_target;
  // The RTT the agent would report: on loopback it should stay near zero, so a large one shows
  // time the check spent waiting for the busy event loop.
  std::map<Kind, std::vector<std::int64_t>> rtts;
  for (const auto& m : *stored) {
    ++per_target[m.TargetID];
    const auto index = IndexOf(m.TargetID);
    // Only successful checks add an RTT, grouped by the kind planned for that target.
    if (m.Status == 1 && index && *index < static_cast<int>(records.size())) {
      rtts[records[*index].kind].push_back(m.RTT);
    }
  }
  int targets_with_one = 0;
  for (const auto& [id, count] : per_target) {
    if (count == 1 && IndexOf(id)) ++targets_with_one;
  }

  // Figures.
  Clock::time_point first_start = Clock::time_point::max();
  // Both start at the opposite extreme, so the first record that ran replaces them. With none, the
  // spread below is set to 0 without using them.
  Clock::time_point last_start = Clock::time_point::min();
  std::vector<Clock::duration> save_times;
  std::map<Kind, int> as_expected;
  std::map<Kind, Clock::duration> slowest;
  int ran = 0;
  int saved = 0;
  for (const auto& r : records) {
    if (!r.ran) continue;
    ++ran;
    first_start = std::min(first_start, r.start);
    last_start = std::max(last_start, r.start);
    // From the end of the check to the report of the save, so waiting for the store counts as well
    // as writing the row.
    save_times.push_back(r.saved - r.checked);
    if (r.save_ok) ++saved;
    if (r.as_expected) ++as_expected[r.kind];
    slowest[r.kind] = std::max(slowest[r.kind], r.checked - r.start);
  }
  const double spread_ms = ran > 0 ? Ms(last_start - first_start) : 0;
  // The server thread belongs to the benchmark and not to the agent, so its share is taken off: 3
  // s for the process and 1 s for the servers leave 2 s.
  const double cpu_s =
      std::chrono::duration<double>(figures.process_cpu.total() - figures.server_cpu).count();
  // Divided by the targets asked for, not by those that ran, so skipped targets make the figure
  // look lower; the outcome counts below reveal them.
  const double cpu_us_per_check = cpu_s * 1e6 / args.targets;
  const double store_cpu_us_per_check =
      static_cast<double>(figures.store_cpu.count()) / args.targets;
  const double peak_rss_mb = PeakRssMb();
  // max_element on an empty vector returns its end, which must not be dereferenced.
  const auto save_max = save_times.empty()
                            ? Clock::duration{}
                            : *std::max_element(save_times.begin(), save_times.end());
  const double store_s = Seconds(save_max);

  std::string types;
  for (const auto& t : args.types) types += (types.empty() ? "" : ",") + t;
  fmt::print("nimbora-bench-round: {} targets ({}), descriptor limit {}{}\n", args.targets, types,
             descriptors,
             descriptors < WantedDescriptors(args.targets)
                 ? fmt::format(" (wanted {}; the hard limit allows no more)",
                               WantedDescriptors(args.targets))
                 : "");
  if (ping) {
    fmt::print("ping mode: {} (flag after setPingMode; text log says {}; raw ICMP socket {})\n",
               engine::pingModePrivileged() ? "privileged" : "unprivileged", PingModeFromLog(),
               raw_icmp ? "can be opened" : "cannot be opened");
  }
  fmt::print("targets: inserted in {:.3f} s, read by the round in {:.3f} s ({} rows)\n",
             Seconds(insert_time), Seconds(figures.load), figures.loaded);
  fmt::print("checking phase: wall {:.3f} s, start spread {:.1f} ms (first to last task start)\n",
             Seconds(figures.wall), spread_ms);
  const auto secs = [](std::chrono::microseconds us) {
    return std::chrono::duration<double>(us).count();
  };
  fmt::print(
      "CPU: {:.3f} s = process {:.3f} s (user {:.3f}, system {:.3f}) - loopback server thread "
      "{:.3f} s (RUSAGE_THREAD)\n",
      cpu_s, secs(figures.process_cpu.total()), secs(figures.process_cpu.user),
      secs(figures.process_cpu.system), secs(figures.server_cpu));
  fmt::print(
      "CPU by thread: first of {} event loops {:.3f} s (user {:.3f}, system {:.3f}); the other "
      "loops, the store and other threads {:.3f} s\n",
      figures.loops, secs(figures.loop_cpu.total()), secs(figures.loop_cpu.user),
      secs(figures.loop_cpu.system), cpu_s - secs(figures.loop_cpu.total()));
  fmt::print("CPU per check: {:.1f} us, of which the store thread {:.1f} us\n", cpu_us_per_check,
             store_cpu_us_per_check);
  fmt::print("memory: peak RSS {:.1f} MB{}, RSS before the round {:.1f} MB\n", peak_rss_mb,
             peers ? " (loopback servers included)" : "", figures.rss_before_mb);
  fmt::print(
      "saves: {} of {} ok; time from check end to row stored p50 {:.1f} ms, p99 {:.1f} ms, "
      "max {:.1f} ms\n",
      saved, ran, Ms(Percentile(save_times, 0.5)), Ms(Percentile(save_times, 0.99)), Ms(save_max));
  fmt::print("store: {} metric rows, {} targets with exactly one\n", stored->size(),
             targets_with_one);
  if (peers) {
    const auto counters = peers->counters();
    fmt::print(
        "loopback: {} TCP accepts, {} HTTP connections, {} HTTP requests, {} DNS queries, "
        "{} accept errors\n",
        counters.tcp_accepted, counters.http_connections, counters.http_requests,
        counters.dns_queries, counters.accept_errors);
  }
  // Starts at the full count and loses each target that came out as planned: 97 good of 100 leave
  // 3. A target that ran with the wrong outcome is therefore counted as well as one that never
  // ran.
  int lost = args.targets;
  bool outcomes_ok = true;
  for (const auto& [kind, count] : planned) {
    // The lookup adds a zero entry for a kind with no good result, so such a kind still gets its
    // line in the report.
    const int good = as_expected[kind];
    lost -= good;
    if (good != count) outcomes_ok = false;
    const auto& rtt = rtts[kind];
    fmt::print("  {:<24} {:>6} targets, {:>6} as expected, slowest check {:.0f} ms",
               Info(kind).label, count, good, Ms(slowest[kind]));
    if (!rtt.empty()) {
      fmt::print(", stored RTT p50 {} ms, max {} ms", Percentile(rtt, 0.5),
                 *std::max_element(rtt.begin(), rtt.end()));
    }
    fmt::print("\n");
  }

  // Both tests are needed. With three targets, two rows for the first and one for the second make
  // the total right, yet only one target has exactly one row.
  const bool stored_ok =
      static_cast<int>(stored->size()) == args.targets && targets_with_one == args.targets;
  std::vector<std::string> missed;
  // This goal is missed only above its limit, whereas the CPU and memory goals are already missed
  // when they equal theirs.
  if (spread_ms > kGoalSpreadMs)
    missed.push_back(fmt::format("start spread > {} ms", kGoalSpreadMs));
  if (cpu_us_per_check >= kGoalCpuUsPerCheck) {
    missed.push_back(fmt::format("CPU >= {} us per check", kGoalCpuUsPerCheck));
  }
  if (peak_rss_mb >= kGoalPeakRssMb)
    missed.push_back(fmt::format("peak RSS >= {} MB", kGoalPeakRssMb));
  if (!stored_ok) missed.push_back("not exactly one metric per target");
  if (!outcomes_ok) missed.push_back("unexpected check outcomes (see the text log)");
  fmt::print("goals: {}\n",
             missed.empty() ? std::string("all met") : fmt::format("{}", fmt::join(missed, "; ")));
  fmt::print("text log and store: {}{}\n", dir.string(), args.keep ? "" : " (removed)");

  // The ordered variant keeps the keys in the order they are added here.
  nlohmann::ordered_json json;
  json["targets"] = args.targets;
  json["stored"] = stored->size();
  json["wall_s"] = Seconds(figures.wall);
  json["cpu_s"] = cpu_s;
  json["cpu_us_per_check"] = cpu_us_per_check;
  json["store_cpu_us_per_check"] = store_cpu_us_per_check;
  json["lost"] = lost;
  json["peak_rss_mb"] = peak_rss_mb;
  json["start_spread_ms"] = spread_ms;
  // The longest single save in seconds, not the sum of all saves.
  json["store_s"] = store_s;
  std::fflush(stdout);
  fmt::print("{}\n", json.dump());
  std::fflush(stdout);

  // The store and the servers are let go before the folder is removed, so the database is not
  // deleted under an open store.
  db.reset();
  peers.reset();
  if (!args.keep) {
    // Failing to remove the folder is ignored, so it neither throws nor changes the exit code.
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  return stored_ok && outcomes_ok ? 0 : 1;
}

}  // namespace
}  // namespace nimbora::bench

int main(int argc, char** argv) {
  // Measured as the agent runs.
  nimbora::platform::TuneAllocator();
  // Comes before Run reads the descriptor limit, so the report shows the limit as start-up left
  // it.
  nimbora::platform::PrepareProcess();
  const auto args = nimbora::bench::ParseArgs(argc, argv);
  if (!args) {
    nimbora::bench::Usage();
    // A bad command line exits with 2, to tell it apart from a failed round, which gives 1.
    return 2;
  }
  return nimbora::bench::Run(*args);
}
