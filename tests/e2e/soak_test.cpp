// Soak test of the metric pipeline: the engine runs round after round on short periods against
// the development collector, which refuses every third metrics batch, and is killed with SIGKILL
// twice at random moments and restarted on the same data folder. No stored metric may be lost:
// every one reaches the collector, and none leaves the store before the collector accepted it.
//
// The kill moments are drawn from a seed printed at the start; NIMBORA_SOAK_SEED=<n> replays
// the same choices (the timing of the machine still varies).
//
// A second run of the same engine has its wall clock jump while it works (below).

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include "tests/e2e/support.h"

namespace nimbora::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr int kRounds = 20;

struct TargetSpec {
  std::string id;
  std::string type;
  std::string host;
  std::string port;
};

struct KillPlan {
  int after_rounds = 0;  // of metrics stored, counted over every start
  // Wait for the collector to accept a batch first, to aim at the moment between its acceptance
  // and the deletion of the batch's rows.
  bool after_acceptance = false;
  std::chrono::microseconds delay{0};
};

std::uint64_t SoakSeed() {
  if (const char* text = std::getenv("NIMBORA_SOAK_SEED")) return std::strtoull(text, nullptr, 10);
  return std::random_device{}();
}

// The first kill falls early and at any moment of a round (checks, inserts, an upload, the
// pauses): a random part of a second after a random number of rounds. The second falls after
// the first restart, a few random milliseconds after the collector accepted a batch, where a
// kill leaves rows that were accepted but not yet deleted.
std::vector<KillPlan> PlanKills(std::uint64_t seed) {
  std::mt19937_64 random(seed);
  const auto uniform = [&](int low, int high) {
    return std::uniform_int_distribution<int>(low, high)(random);
  };
  KillPlan first;
  first.after_rounds = uniform(3, 7);
  first.delay = std::chrono::milliseconds(uniform(0, 999));
  KillPlan second;
  second.after_rounds = uniform(10, 15);
  second.after_acceptance = true;
  second.delay = std::chrono::microseconds(uniform(0, 3000));
  return {first, second};
}

std::string Describe(const KillPlan& kill) {
  return std::to_string(kill.after_rounds) + " rounds" +
         (kill.after_acceptance ? " and an accepted batch" : "") + " + " +
         std::to_string(kill.delay.count()) + "us";
}

class MetricSoak : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.empty()) << "no temporary folder";
    fs::create_directories(root_ / "ProgramData");
  }

  std::unique_ptr<Agent> StartAgent(const DevCollector& collector) {
    Agent::Options options;
    options.wrapper = wrapper_;
    options.binary = NIMBORA_SOAK_AGENT;
    options.collector_url = collector.url();
    options.collector_ca = collector.ca().string();
    return Agent::Start(root_ / "ProgramData", run_.OutputFile("agent"), options);
  }

  fs::path AgentDb() const { return root_ / "ProgramData" / "Nimbora" / "NBStore.db"; }

  // Rows of a query on the agent's store, empty while the store or its tables do not exist yet.
  Rows AgentRows(const std::string& sql) const { return QueryDb(AgentDb(), sql).value_or(Rows{}); }

  std::int64_t AgentCount(const std::string& sql) const {
    const Rows rows = AgentRows(sql);
    return rows.empty() ? -1 : std::stoll(rows[0][0]);
  }

  // The collector serving the list in targets_file(), empty until WriteTargets is called.
  std::unique_ptr<DevCollector> StartCollector(DevCollector::Options options) {
    options.web = true;
    options.targets_file = targets_file().string();
    options.wrapper = wrapper_;
    std::ofstream(targets_file(), std::ios::trunc) << "[]";
    return DevCollector::Start(root_ / "collector", run_.OutputFile("collector"), options);
  }

  fs::path targets_file() const { return root_ / "targets.json"; }

  void WriteTargets(const std::vector<TargetSpec>& targets) const {
    Json list = Json::array();
    for (const auto& t : targets) {
      list.push_back(
          {{"id", t.id}, {"type", t.type}, {"host", t.host}, {"port", t.port}, {"fqdn", ""}});
    }
    std::ofstream(targets_file(), std::ios::trunc) << list.dump();
  }

  std::int64_t Stored() const { return AgentCount("SELECT count(*) FROM soak_inserted"); }

  // With the targets withdrawn the rounds store nothing more, and their upload passes empty the
  // table. A round that read its targets before they went may still be storing, so the table
  // must be found empty twice, a second apart. Then both processes are stopped; the collector's
  // output goes to `collector_output`.
  void DrainAndStop(Agent& agent, DevCollector& collector, std::string* collector_output) const {
    WriteTargets({});
    ASSERT_TRUE(WaitUntil([&] { return AgentCount("SELECT count(*) FROM targets") == 0; }, 30s))
        << agent.Output();
    const auto drained = [&] { return AgentCount("SELECT count(*) FROM metrics") == 0; };
    ASSERT_TRUE(WaitUntil(drained, 60s)) << agent.Output();
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(WaitUntil(drained, 60s)) << agent.Output();

    const auto stopped = agent.Stop(10s);
    ASSERT_TRUE(stopped) << "still running after SIGINT";
    EXPECT_EQ(*stopped, 0) << agent.Output();
    *collector_output = collector.Output();
    ASSERT_TRUE(collector.Stop());
  }

  // Metric id -> target id of every metric the agent stored, as its triggers recorded it.
  std::map<std::string, std::string> Inserted() const {
    std::map<std::string, std::string> inserted;
    for (const auto& row : AgentRows("SELECT id, target_id FROM soak_inserted")) {
      inserted[row[0]] = row[1];
    }
    return inserted;
  }

  // Stored metrics the collector never received, and received ones that were never stored.
  static void ExpectEveryMetricReceived(const std::map<std::string, std::string>& inserted,
                                        const std::map<std::string, std::string>& received) {
    std::vector<std::string> lost;
    for (const auto& [id, target_id] : inserted) {
      const auto found = received.find(id);
      if (found == received.end()) {
        lost.push_back(id);
      } else {
        EXPECT_EQ(found->second, target_id) << "metric " << id;
      }
    }
    EXPECT_THAT(lost, ::testing::IsEmpty()) << "stored metrics the collector never received";
    for (const auto& [id, target_id] : received) {
      EXPECT_TRUE(inserted.count(id)) << "the collector holds " << id << ", which was never stored";
    }
  }

  RunFolder run_{"nimbora-soak"};
  const fs::path root_ = run_.root();
  std::vector<std::string> wrapper_;  // in front of the agent and the collector
};

TEST_F(MetricSoak, EveryStoredMetricReachesTheCollectorThroughRefusalsAndKills) {
  const std::uint64_t seed = SoakSeed();
  const std::vector<KillPlan> kills = PlanKills(seed);
  std::printf("soak seed %llu (NIMBORA_SOAK_SEED replays it); kills after %s; after %s\n",
              static_cast<unsigned long long>(seed), Describe(kills[0]).c_str(),
              Describe(kills[1]).c_str());
  SCOPED_TRACE("soak seed " + std::to_string(seed));

  DevCollector::Options options;
  options.args = {"--metrics-fail-every", "3"};
  auto collector = StartCollector(options);
  ASSERT_TRUE(collector);

  // Loopback peers that answer at once and alike in every round: a success, a refusal with its
  // retries, an HTTP success and a permanent HTTP failure.
  RefusingPort refusing;
  ASSERT_NE(refusing.port(), 0);
  const std::string web = "http://127.0.0.1:" + std::to_string(collector->web_port());
  const std::vector<TargetSpec> targets = {
      {"soak-port-open", "port", "127.0.0.1", std::to_string(collector->port())},
      {"soak-port-web", "port", "127.0.0.1", std::to_string(collector->web_port())},
      {"soak-port-refused", "port", "127.0.0.1", std::to_string(refusing.port())},
      {"soak-http-ok", "http", web + "/", ""},
      {"soak-http-get-only", "http", web + "/get-only", ""},
      {"soak-http-404", "http", web + "/missing", ""},
  };
  WriteTargets(targets);
  const auto per_round = static_cast<std::int64_t>(targets.size());

  auto agent = StartAgent(*collector);
  ASSERT_TRUE(agent);
  ASSERT_TRUE(collector->WaitForOutput("registered=true -> 200", 20s))
      << collector->Output() << "\n--- agent ---\n"
      << agent->Output();

  for (const KillPlan& kill : kills) {
    ASSERT_TRUE(WaitUntil([&] { return Stored() >= kill.after_rounds * per_round; }, 60s))
        << "stored " << Stored() << " metrics\n"
        << agent->Output() << "\n--- collector ---\n"
        << collector->Output();
    if (kill.after_acceptance) {
      // Polled closely: the window lasts milliseconds.
      const int accepted = CountOccurrences(collector->Output(), " accepted=");
      const auto deadline = std::chrono::steady_clock::now() + 30s;
      while (CountOccurrences(collector->Output(), " accepted=") == accepted) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no batch accepted";
        std::this_thread::sleep_for(500us);
      }
    }
    std::this_thread::sleep_for(kill.delay);
    agent->process().Signal(SIGKILL);
    const auto status = agent->process().WaitExit(10s);
    ASSERT_TRUE(status) << "still running after SIGKILL";
    EXPECT_EQ(*status, 128 + SIGKILL) << "it ended before the kill\n" << agent->Output();
    std::printf("killed with %lld metrics stored, %lld waiting\n", static_cast<long long>(Stored()),
                static_cast<long long>(AgentCount("SELECT count(*) FROM metrics")));
    agent = StartAgent(*collector);
    ASSERT_TRUE(agent);
  }
  ASSERT_TRUE(WaitUntil([&] { return Stored() >= kRounds * per_round; }, 60s))
      << "stored " << Stored() << " metrics\n"
      << agent->Output() << "\n--- collector ---\n"
      << collector->Output();

  std::string collector_output;
  DrainAndStop(*agent, *collector, &collector_output);
  if (HasFatalFailure()) return;

  // What the agent stored and deleted, as its triggers recorded it, and what the collector holds.
  const std::map<std::string, std::string> inserted = Inserted();
  std::map<std::string, std::string> deleted;  // id -> when
  for (const auto& row : AgentRows("SELECT id, at FROM soak_deleted")) deleted[row[0]] = row[1];
  struct Received {
    std::string target_id;
    std::string at;
  };
  std::map<std::string, Received> received;
  std::string error;
  auto collected = QueryDb(
      collector->db(), "SELECT id, target_id, received_at, times_received FROM metrics", &error);
  ASSERT_TRUE(collected) << error;
  int duplicates = 0;
  for (const auto& row : *collected) {
    received[row[0]] = {row[1], row[2]};
    duplicates += std::stoi(row[3]) - 1;
  }

  ASSERT_GE(static_cast<std::int64_t>(inserted.size()), kRounds * per_round);
  EXPECT_EQ(AgentCount("SELECT count(*) FROM metrics"), 0);

  // (a) Every stored metric reached the collector, as stored.
  std::map<std::string, std::string> received_targets;
  for (const auto& [id, r] : received) received_targets[id] = r.target_id;
  ExpectEveryMetricReceived(inserted, received_targets);

  // (b) Every deletion came after the collector had the metric (both clocks are this machine's,
  // in whole seconds).
  EXPECT_EQ(deleted.size(), inserted.size()) << "every stored metric left after its upload";
  std::vector<std::string> early;
  for (const auto& [id, at] : deleted) {
    const auto found = received.find(id);
    if (found == received.end()) {
      early.push_back(id + " deleted at " + at + ", never received");
    } else if (found->second.at > at) {
      early.push_back(id + " deleted at " + at + ", received at " + found->second.at);
    }
  }
  EXPECT_THAT(early, ::testing::IsEmpty()) << "metrics deleted before the collector accepted them";

  // (c) The collector refused batches and the agent sent them again.
  const int refused = CountOccurrences(collector_output, " -> 500");
  EXPECT_GE(refused, 3) << collector_output;
  EXPECT_EQ(refused, CountOccurrences(collector_output, "refused batch ")) << collector_output;
  const auto events = [&](const std::string& where) {
    return AgentCount("SELECT count(*) FROM agent_logs WHERE component = 'upload' AND " + where);
  };
  EXPECT_GE(events("message = 'Upload failed' AND metadata LIKE 'status=500 %'"), 1);
  EXPECT_GE(events("message = 'Retrying upload'"), 1);
  EXPECT_GE(events("message = 'Metric upload successful'"), 1);

  std::printf(
      "%zu metrics stored over %d starts, all received; %d batches refused, %d metrics "
      "received more than once\n",
      inserted.size(), static_cast<int>(kills.size()) + 1, refused, duplicates);
}

// The wall clock of the agent and the collector (one clock, shifted through libfaketime by the
// offset in a file the test rewrites) jumps forward and back by hours while the engine runs.
// The rounds keep the rhythm of the steady clock, every request is signed with the time it is
// sent at (the collector refuses one more than five minutes off its own clock), metrics carry
// the shifted time, and the hourly purge, here every second, deletes nothing.
TEST_F(MetricSoak, RoundsKeepTheirRhythmAndNothingIsLostWhenTheWallClockSteps) {
  const fs::path faketime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";
  if (!fs::exists(faketime)) GTEST_SKIP() << faketime << " is missing (Debian package faketime)";
  const fs::path clock = root_ / "clock";
  const auto set_clock = [&](const std::string& offset) {
    std::ofstream(clock, std::ios::trunc) << offset << "\n";
  };
  set_clock("+0");
  wrapper_ = {"env",
              "LD_PRELOAD=" NIMBORA_E2E_TIMERFD_PASSTHROUGH " " + faketime.string(),
              "FAKETIME_TIMESTAMP_FILE=" + clock.string(),
              "FAKETIME_NO_CACHE=1",
              "FAKETIME_DONT_FAKE_MONOTONIC=1",
              "TZ=UTC"};

  auto collector = StartCollector({});
  ASSERT_TRUE(collector);
  const std::string web = "http://127.0.0.1:" + std::to_string(collector->web_port());
  WriteTargets({{"clock-port", "port", "127.0.0.1", std::to_string(collector->port())},
                {"clock-http", "http", web + "/", ""}});
  constexpr std::int64_t kPerRound = 2;
  auto agent = StartAgent(*collector);
  ASSERT_TRUE(agent);
  ASSERT_TRUE(collector->WaitForOutput("registered=true -> 200", 20s))
      << collector->Output() << "\n--- agent ---\n"
      << agent->Output();

  // Each phase is watched for a few seconds of the machine's own time: the engine checks every
  // 400 ms, so about ten rounds are due; a round timed by the wall clock would stall after a
  // step back or rush after a step forward.
  struct Phase {
    const char* offset;
    std::chrono::minutes shift;
  };
  constexpr Phase kPhases[] = {{"+0", 0min}, {"+3h", 180min}, {"-50m", -50min}, {"+0", 0min}};
  // The size of each step, in seconds.
  constexpr long kSteps[] = {3 * 3600, 3 * 3600 + 50 * 60, 50 * 60};
  constexpr auto kWatch = 4s;
  struct Window {
    std::string from;  // shifted wall time, as the collector stores metric times
    std::string to;
  };
  std::vector<Window> windows;
  const auto wire_second = [](std::chrono::system_clock::time_point t) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    return std::string(text);
  };
  for (const Phase& phase : kPhases) {
    SCOPED_TRACE(std::string("clock at ") + phase.offset);
    set_clock(phase.offset);
    // The two processes do not see a step at the same instant, so a request signed just before
    // it may be checked just after it and refused, which unregisters the agent until its next
    // call home (every 2 s).
    std::this_thread::sleep_for(3s);
    const auto accepted = CountOccurrences(collector->Output(), " accepted=");
    const auto start = std::chrono::system_clock::now();
    const std::int64_t before = Stored();
    std::this_thread::sleep_for(kWatch);
    const std::int64_t rounds = (Stored() - before) / kPerRound;
    windows.push_back({wire_second(start + phase.shift),
                       wire_second(std::chrono::system_clock::now() + phase.shift)});
    EXPECT_GE(rounds, 4) << agent->Output();
    EXPECT_LE(rounds, 14) << agent->Output();
    EXPECT_TRUE(WaitUntil(
        [&] { return CountOccurrences(collector->Output(), " accepted=") > accepted; }, 10s))
        << "no batch accepted\n"
        << collector->Output();
  }

  set_clock("+0");
  std::string collector_output;
  DrainAndStop(*agent, *collector, &collector_output);
  if (HasFatalFailure()) return;

  // Refusals only of requests that straddled a step: their time is off by a step's size.
  const std::regex refusal(R"(is (\d+)s (ahead of|behind) the collector's clock)");
  int refused = 0;
  for (auto it = std::sregex_iterator(collector_output.begin(), collector_output.end(), refusal);
       it != std::sregex_iterator(); ++it) {
    ++refused;
    const long skew = std::stol((*it)[1]);
    const bool straddled = std::any_of(std::begin(kSteps), std::end(kSteps),
                                       [&](long step) { return std::labs(skew - step) <= 10; });
    EXPECT_TRUE(straddled) << it->str();
  }
  EXPECT_EQ(CountOccurrences(collector_output, " -> 401"), refused) << collector_output;
  const std::string log = agent->Log();
  EXPECT_THAT(log, Not(HasSubstr("stale metrics")));
  EXPECT_THAT(log, Not(HasSubstr("old log entries")));

  std::map<std::string, std::string> received;  // id -> target id
  std::vector<int> per_window(windows.size(), 0);
  std::string error;
  auto collected = QueryDb(collector->db(), "SELECT id, target_id, timestamp FROM metrics", &error);
  ASSERT_TRUE(collected) << error;
  for (const auto& row : *collected) {
    received[row[0]] = row[1];
    const std::string second = row[2].substr(0, 19);
    for (std::size_t i = 0; i < windows.size(); ++i) {
      if (second >= windows[i].from && second <= windows[i].to) ++per_window[i];
    }
  }
  for (std::size_t i = 0; i < windows.size(); ++i) {
    EXPECT_GE(per_window[i], 4 * kPerRound)
        << "metrics timed " << windows[i].from << " to " << windows[i].to;
  }
  ExpectEveryMetricReceived(Inserted(), received);
}

}  // namespace
}  // namespace nimbora::e2e
