// The real agent process against the real development collector, on loopback only. Every case
// starts agents that serve the status API on the fixed port 9898, so the cases run one at a
// time (the build gives them one resource lock).

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "tests/e2e/support.h"

namespace nimbora::e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

DevCollector::Options WithArgs(std::vector<std::string> args) {
  DevCollector::Options options;
  options.args = std::move(args);
  return options;
}

// A listening socket on 127.0.0.1:9898, or -1. Connections that earlier agents closed may
// still linger on the port, which does not keep a new listener away.
int ListenOnApiPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(9898);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class AgentE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.empty()) << "no temporary folder";
    fs::create_directories(program_data_);
    // Whatever answers on 9898 would be taken for the agent under test.
    const bool free = WaitUntil(
        [] {
          const int fd = ListenOnApiPort();
          if (fd < 0) return false;
          ::close(fd);
          return true;
        },
        30s);
    ASSERT_TRUE(free) << "another program keeps port 9898 of 127.0.0.1";
  }

  std::unique_ptr<DevCollector> StartCollector(const DevCollector::Options& options = {}) {
    return DevCollector::Start(root_ / "collector", run_.OutputFile("collector"), options);
  }

  std::unique_ptr<Agent> StartAgent(const std::string& url, std::vector<std::string> args = {}) {
    Agent::Options options;
    options.collector_url = url;
    options.collector_ca = (root_ / "collector" / "ca.pem").string();
    options.args = std::move(args);
    return Agent::Start(program_data_, run_.OutputFile("agent"), options);
  }

  fs::path AgentDb() const { return program_data_ / "Nimbora" / "NBStore.db"; }

  // The stored registration: serial number and is_registered of each probes row.
  Rows ProbeRows() const {
    std::string error;
    auto rows =
        QueryDb(AgentDb(), "SELECT serial_no, is_registered FROM probes ORDER BY id", &error);
    EXPECT_TRUE(rows) << error;
    return rows.value_or(Rows{});
  }

  bool WaitForStoredRegistration(const std::string& value) const {
    return WaitUntil(
        [&] {
          const Rows rows = ProbeRows();
          return rows.size() == 1 && rows[0][1] == value;
        },
        5s);
  }

  // The events of one component as "level|message|metadata".
  std::vector<std::string> Events(const std::string& component) const {
    std::string error;
    auto rows = QueryDb(AgentDb(),
                        "SELECT level, message, metadata FROM agent_logs WHERE component = '" +
                            component + "' ORDER BY created_at",
                        &error);
    EXPECT_TRUE(rows) << error;
    std::vector<std::string> events;
    for (const auto& row : rows.value_or(Rows{})) {
      events.push_back(row[0] + "|" + row[1] + "|" + row[2]);
    }
    return events;
  }

  // Waits until the status API answers with these flags; the last record seen, if any.
  std::optional<Json> WaitForFlags(bool registered, bool connected) const {
    std::optional<Json> status;
    WaitUntil(
        [&] {
          status = GetStatus();
          return status && (*status)["isRegistered"] == registered &&
                 (*status)["isConnected"] == connected;
        },
        5s);
    return status;
  }

  // One start that registers with the collector and stops; gives the stored serial number.
  void RegisterOnce(DevCollector& collector, std::string& serial) {
    auto agent = StartAgent(collector.url());
    ASSERT_TRUE(agent);
    ASSERT_TRUE(collector.WaitForOutput("registered=true -> 200", 15s)) << agent->Output();
    ASSERT_TRUE(WaitForStoredRegistration("1"));
    serial = ProbeRows()[0][0];
    ExpectCleanStop(*agent);
  }

  // The agent ends on Ctrl+C with status 0, within a moment.
  // Also: the stop drained and closed the store, so its write-ahead log was checkpointed and
  // removed, no check cut short by the stop was reported as a store failure, and the text log
  // ends with the agent's last line.
  static void ExpectCleanStop(Agent& agent) {
    const auto status = agent.Stop(5s);
    ASSERT_TRUE(status) << "still running 5 s after SIGINT\n" << agent.Output();
    EXPECT_EQ(*status, 0) << agent.Output();
    EXPECT_FALSE(fs::exists(fs::path(agent.db()).concat("-wal")));
    const std::string log = agent.Log();
    EXPECT_THAT(log, EndsWith("Nimbora Agent stopped\n")) << log;
    if (fs::exists(agent.db())) {
      auto cut_short = QueryDb(agent.db(),
                               "SELECT count(*) FROM agent_logs WHERE message = "
                               "'Failed saving metric' AND metadata LIKE '%context canceled%'");
      ASSERT_TRUE(cut_short);
      EXPECT_EQ((*cut_short)[0][0], "0");
    }
  }

  // The logs, databases and outputs of a failed case stay for a look.
  RunFolder run_{"nimbora-e2e"};
  const fs::path root_ = run_.root();
  const fs::path program_data_ = root_ / "ProgramData";
};

TEST_F(AgentE2E, FreshStartRegistersWithTheCollectorAndStopsOnInterrupt) {
  auto collector = StartCollector();
  ASSERT_TRUE(collector);
  auto agent = StartAgent(collector->url());
  ASSERT_TRUE(agent);

  ASSERT_TRUE(collector->WaitForOutput("registered=true -> 200", 15s))
      << collector->Output() << "\n--- agent ---\n"
      << agent->Output();
  const auto status = WaitForFlags(true, true);
  ASSERT_TRUE(status) << agent->Output();
  std::vector<std::string> keys;
  for (const auto& [key, value] : status->items()) keys.push_back(key);
  EXPECT_THAT(
      keys, ElementsAre("isRegistered", "isConnected", "probeSerialNo", "probeVersion", "uptime"));
  EXPECT_EQ((*status)["isRegistered"], true);
  EXPECT_EQ((*status)["isConnected"], true);
  EXPECT_EQ((*status)["probeVersion"], "26.0725");
  EXPECT_EQ((*status)["uptime"], "0m");
  const std::string serial = (*status)["probeSerialNo"].get<std::string>();
  EXPECT_EQ(serial.size(), 10u);

  // The store: the four tables, and the one probe row saved as registered after the 200.
  auto tables =
      QueryDb(AgentDb(), "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
  ASSERT_TRUE(tables);
  EXPECT_EQ(*tables, (Rows{{"agent_logs"}, {"metrics"}, {"probes"}, {"targets"}}));
  EXPECT_TRUE(WaitForStoredRegistration("1"));
  EXPECT_THAT(ProbeRows(), ElementsAre(ElementsAre(serial, "1")));

  // The collector: one call home from this serial, sent while the row still said unregistered.
  auto seen =
      QueryDb(collector->db(), "SELECT serial, registered, call_homes, last_call_home FROM probes");
  ASSERT_TRUE(seen);
  ASSERT_EQ(seen->size(), 1u);
  EXPECT_EQ((*seen)[0][0], serial);
  EXPECT_EQ((*seen)[0][1], "1");
  EXPECT_EQ((*seen)[0][2], "1");
  const Json body = Json::parse((*seen)[0][3], nullptr, false);
  ASSERT_TRUE(body.is_object()) << (*seen)[0][3];
  EXPECT_EQ(body["isRegistered"], false);
  EXPECT_EQ(body["serialNo"], serial);
  EXPECT_EQ(body["version"], "26.0725");

  const std::string log = agent->Log();
  EXPECT_THAT(log, HasSubstr("Nimbora Agent starting"));
  EXPECT_THAT(log, HasSubstr("Database opened: " + AgentDb().string()));
  EXPECT_THAT(log, HasSubstr("Starting workers"));
  EXPECT_THAT(log, HasSubstr("[INFO] [log-cleanup] Log cleanup worker started"));
  EXPECT_THAT(log, Not(HasSubstr("Call home failed")));

  ExpectCleanStop(*agent);
  EXPECT_THAT(agent->Log(), HasSubstr("Stopping Nimbora Agent"));
  EXPECT_THAT(agent->Log(), HasSubstr("Stopping Nimbora Agent Service"));
  EXPECT_FALSE(GetLocalApi("/ping")) << "the status API outlived the agent";
}

// One agent start after another over the same data folder; each start meets another answer of
// the collector, and the stored row, the flags and the logs follow it.
TEST_F(AgentE2E, CallHomeAnswersDecideTheRegistrationState) {
  std::string serial;
  {
    SCOPED_TRACE("collector answers 200");
    auto collector = StartCollector();
    ASSERT_TRUE(collector);
    auto agent = StartAgent(collector->url());
    ASSERT_TRUE(agent);
    ASSERT_TRUE(collector->WaitForOutput("registered=true -> 200", 15s)) << agent->Output();
    auto status = WaitForFlags(true, true);
    ASSERT_TRUE(status);
    serial = (*status)["probeSerialNo"];
    ASSERT_TRUE(WaitForStoredRegistration("1"));
    ExpectCleanStop(*agent);
  }
  {
    SCOPED_TRACE("collector answers 500: only the connection is lost");
    auto collector = StartCollector(WithArgs({"--callhome-status", "500"}));
    ASSERT_TRUE(collector);
    auto agent = StartAgent(collector->url());
    ASSERT_TRUE(agent);
    ASSERT_TRUE(collector->WaitForOutput("forced -> 500", 15s)) << agent->Output();
    ASSERT_TRUE(agent->WaitForLog("Call home failed. Will try again in next cycle.", 5s));
    auto status = WaitForFlags(true, false);
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["isRegistered"], true) << "restored from the row, and kept";
    EXPECT_EQ((*status)["probeSerialNo"], serial);
    EXPECT_THAT(ProbeRows(), ElementsAre(ElementsAre(serial, "1")));
    EXPECT_EQ(CountOccurrences(agent->Log(), "Call home failed. Will try again in next cycle."), 1);
    EXPECT_THAT(agent->Log(), Not(HasSubstr("Call home error:")));
    ExpectCleanStop(*agent);
    EXPECT_THAT(Events("callhome"), ::testing::IsEmpty());
  }
  {
    SCOPED_TRACE("collector down: one event and two log lines per attempt");
    RefusingPort down;
    ASSERT_NE(down.port(), 0);
    auto agent = StartAgent("https://127.0.0.1:" + std::to_string(down.port()));
    ASSERT_TRUE(agent);
    ASSERT_TRUE(agent->WaitForLog("Call home error: ", 15s)) << agent->Output();
    auto status = WaitForFlags(true, false);
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["isRegistered"], true);
    EXPECT_TRUE(WaitUntil([&] { return Events("callhome").size() == 1; }, 5s));
    const auto events = Events("callhome");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_THAT(events[0],
                ::testing::StartsWith("error|Call home failed. Will try again in next cycle|"));
    EXPECT_THAT(events[0], Not(::testing::EndsWith("|")));  // the error's text as metadata
    const std::string log = agent->Log();
    EXPECT_EQ(CountOccurrences(log, "Call home failed. Will try again in next cycle."), 1);
    EXPECT_EQ(CountOccurrences(log, "Call home error: "), 1);
    EXPECT_THAT(ProbeRows(), ElementsAre(ElementsAre(serial, "1")));
    ExpectCleanStop(*agent);
  }
  {
    SCOPED_TRACE("collector answers 401: the registration is withdrawn");
    auto collector = StartCollector(WithArgs({"--require-approval"}));
    ASSERT_TRUE(collector);
    auto agent = StartAgent(collector->url());
    ASSERT_TRUE(agent);
    ASSERT_TRUE(collector->WaitForOutput("registered=false -> 401", 15s)) << agent->Output();
    EXPECT_TRUE(WaitForStoredRegistration("0"));
    auto status = WaitForFlags(false, false);
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["isRegistered"], false);
    EXPECT_EQ((*status)["isConnected"], false);
    EXPECT_EQ((*status)["probeSerialNo"], serial);
    EXPECT_EQ(Events("callhome").size(), 1u) << "a 401 is an answer, not a failure";
    ExpectCleanStop(*agent);
  }
  {
    SCOPED_TRACE("approved again: registered anew");
    auto collector = StartCollector(WithArgs({"--require-approval", "--approve", serial}));
    ASSERT_TRUE(collector);
    auto agent = StartAgent(collector->url());
    ASSERT_TRUE(agent);
    ASSERT_TRUE(collector->WaitForOutput("registered=true -> 200", 15s)) << agent->Output();
    EXPECT_TRUE(WaitForStoredRegistration("1"));
    EXPECT_TRUE(WaitForFlags(true, true));
    auto body = QueryDb(collector->db(), "SELECT last_call_home FROM probes");
    ASSERT_TRUE(body && body->size() == 1);
    EXPECT_EQ(Json::parse((*body)[0][0])["isRegistered"], false) << "the row said 0 when it began";
    ExpectCleanStop(*agent);
  }
  {
    SCOPED_TRACE("device key replaced: the collector refuses the serial with another key");
    const fs::path key = program_data_ / "Nimbora" / "device_key.pem";
    ASSERT_TRUE(fs::exists(key));
    fs::remove(key);
    auto collector = StartCollector();
    ASSERT_TRUE(collector);
    auto agent = StartAgent(collector->url());
    ASSERT_TRUE(agent);
    ASSERT_TRUE(
        collector->WaitForOutput("serial number is registered with another key -> 401", 15s))
        << collector->Output();
    EXPECT_TRUE(WaitForStoredRegistration("0"));
    EXPECT_TRUE(WaitForFlags(false, false));
    ExpectCleanStop(*agent);
  }
}

// A key file that is damaged or not a file at all is refused and left as it is: the call home
// records why, and the agent goes on (a fifo must not hold up its event loop).
TEST_F(AgentE2E, UnusableKeyFileIsRefusedAndLeftAlone) {
  auto collector = StartCollector();
  ASSERT_TRUE(collector);
  const fs::path key = program_data_ / "Nimbora" / "device_key.pem";
  {
    auto agent = StartAgent(collector->url());
    ASSERT_TRUE(agent);
    ASSERT_TRUE(collector->WaitForOutput("registered=true -> 200", 15s)) << agent->Output();
    ExpectCleanStop(*agent);
  }
  const std::string good = ReadFile(key);
  ASSERT_FALSE(good.empty());
  struct Case {
    const char* name;
    std::function<void()> replace;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"truncated",
       [&] {
         std::ofstream(key, std::ios::binary) << good.substr(0, good.size() / 2);
         fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write,
                         fs::perm_options::replace);
       },
       "does not hold a valid PKCS#8 PEM private key"},
      {"a folder", [&] { fs::create_directory(key); }, "is not a regular file"},
      {"a fifo", [&] { ASSERT_EQ(::mkfifo(key.c_str(), 0600), 0); }, "is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(key);
    c.replace();
    const auto type = fs::status(key).type();
    ASSERT_EQ(ExecDb(AgentDb(), "DELETE FROM agent_logs"), "");
    auto agent = StartAgent(collector->url());
    ASSERT_TRUE(agent);
    EXPECT_TRUE(WaitUntil([&] { return !Events("callhome").empty(); }, 15s)) << agent->Output();
    const auto events = Events("callhome");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_THAT(events[0], ::testing::StartsWith("error|Failed to sign call home request|"));
    EXPECT_THAT(events[0], HasSubstr(key.string() + " " + c.reason));
    EXPECT_TRUE(WaitForFlags(true, false)) << "the API answers";
    ExpectCleanStop(*agent);
    EXPECT_EQ(fs::status(key).type(), type) << "the key file is never replaced";
  }
}

struct ExpectedMetric {
  std::string id;
  std::string type;
  std::string host;
  std::string port;
  std::string fqdn;
  std::string status;
  std::string error_code;
};

TEST_F(AgentE2E, RegisteredAgentChecksEveryKindOfTargetAndUploadsTheMetrics) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "ICMP echo and a DNS responder on port 53 need root";
  }
  // A loopback address of its own for the DNS responder, away from 127.0.0.53 and the demo's
  // 127.0.0.153.
  DevCollector::Options options;
  options.dns_host = "127.77." + std::to_string(::getpid() % 250 + 1) + ".53";
  options.web = true;
  options.targets_file = (root_ / "targets.json").string();
  auto collector = StartCollector(options);
  ASSERT_TRUE(collector);
  RefusingPort refusing;
  ASSERT_NE(refusing.port(), 0);
  const std::string web = "http://127.0.0.1:" + std::to_string(collector->web_port());
  const std::vector<ExpectedMetric> targets = {
      {"t-ping", "ping", "127.0.0.1", "", "", "1", ""},
      {"t-port-open", "port", "127.0.0.1", std::to_string(collector->port()), "", "1", ""},
      {"t-port-refused", "port", "127.0.0.1", std::to_string(refusing.port()), "", "0",
       "CONNECTION_REFUSED"},
      {"t-http-ok", "http", web + "/", "", "", "1", ""},
      {"t-http-get-only", "http", web + "/get-only", "", "", "1", ""},
      {"t-http-404", "http", web + "/missing", "", "", "0", "HTTP_4XX"},
      {"t-dns-ok", "dns", options.dns_host, "", "probe.nimbora.test", "1", ""},
      {"t-dns-nxdomain", "dns", options.dns_host, "", "missing.example", "0", "DNS_FAILURE"},
  };
  Json list = Json::array();
  std::string insert;
  for (const auto& t : targets) {
    list.push_back(
        {{"id", t.id}, {"type", t.type}, {"host", t.host}, {"port", t.port}, {"fqdn", t.fqdn}});
    // A download of the first start may have stored them already.
    insert += "INSERT OR REPLACE INTO targets (id, type, host, port, fqdn) VALUES ('" + t.id +
              "', '" + t.type + "', '" + t.host + "', '" + t.port + "', '" + t.fqdn + "');\n";
  }
  std::ofstream(options.targets_file) << list.dump();

  // A first start registers the probe; its targets are then stored as a download would have
  // left them, so the first round, 30 s after the next start, checks them all.
  std::string serial;
  ASSERT_NO_FATAL_FAILURE(RegisterOnce(*collector, serial));
  ASSERT_EQ(ExecDb(AgentDb(), insert), "");

  const auto started = std::chrono::steady_clock::now();
  auto agent = StartAgent(collector->url());
  ASSERT_TRUE(agent);
  const std::string uploaded = "metrics serial=" + serial +
                               " accepted=" + std::to_string(targets.size()) +
                               " duplicates=0 -> 200";
  ASSERT_TRUE(collector->WaitForOutput(uploaded, 60s)) << collector->Output() << "\n--- agent ---\n"
                                                       << agent->Output();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 29s) << "the first round comes after 30 s";
  // One batch of the whole round, not one per target.
  EXPECT_EQ(CountOccurrences(collector->Output(), "metrics serial="), 1) << collector->Output();

  auto received = QueryDb(collector->db(),
                          "SELECT target_id, target_type, host, status, error_code, location, "
                          "times_received FROM metrics ORDER BY target_id");
  ASSERT_TRUE(received);
  std::map<std::string, std::vector<std::string>> by_target;
  for (const auto& row : *received) by_target[row[0]] = row;
  EXPECT_EQ(received->size(), targets.size());
  for (const auto& t : targets) {
    SCOPED_TRACE(t.id);
    ASSERT_TRUE(by_target.count(t.id));
    const auto& row = by_target[t.id];
    EXPECT_EQ(row[1], t.type);
    EXPECT_EQ(row[2], t.host);
    EXPECT_EQ(row[3], t.status);
    EXPECT_EQ(row[4], t.error_code);
    EXPECT_EQ(row[5], "");
    EXPECT_EQ(row[6], "1");
  }

  // Accepted rows leave the agent's store; the upload is recorded.
  EXPECT_TRUE(WaitUntil(
      [&] {
        auto left = QueryDb(AgentDb(), "SELECT count(*) FROM metrics");
        return left && (*left)[0][0] == "0";
      },
      5s));
  EXPECT_TRUE(WaitUntil(
      [&] {
        for (const auto& e : Events("upload")) {
          if (e.rfind("info|Metric upload successful|uploaded 8 metrics compressed=", 0) == 0) {
            return true;
          }
        }
        return false;
      },
      5s))
      << ::testing::PrintToString(Events("upload"));

  // The download passes fetched the list that was stored already: nothing changed, so nothing
  // was written or recorded.
  EXPECT_TRUE(collector->WaitForOutput("targets serial=" + serial + " targets=8 -> 200", 5s));
  EXPECT_FALSE(WaitUntil(
      [&] {
        const auto events = Events("database");
        return std::any_of(events.begin(), events.end(), [](const std::string& e) {
          return e.find("target|") != std::string::npos;
        });
      },
      2s))
      << ::testing::PrintToString(Events("database"));
  auto stored = QueryDb(AgentDb(), "SELECT count(*) FROM targets");
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)[0][0], "8");

  ExpectCleanStop(*agent);
}

// Two agents over one data folder would each run every round, call home and upload: the second
// one refuses at once, naming the first, which goes on undisturbed.
TEST_F(AgentE2E, ASecondAgentIsRefusedWhileTheFirstRuns) {
  RefusingPort down;
  const std::string url = "https://127.0.0.1:" + std::to_string(down.port());
  auto first = StartAgent(url);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->WaitForLog("Starting workers", 10s)) << first->Output();
  Agent::Options options;
  options.collector_url = url;
  auto second = Agent::Start(program_data_, run_.OutputFile("second"), options);
  ASSERT_TRUE(second);
  const auto status = second->process().WaitExit(10s);
  ASSERT_TRUE(status) << second->Output();
  EXPECT_EQ(*status, 1);
  EXPECT_THAT(second->Output(),
              HasSubstr("Another Nimbora Agent (process " +
                        std::to_string(first->process().pid()) + ") is already running on " +
                        (program_data_ / "Nimbora").string() + "\n"));
  EXPECT_THAT(second->Output(), Not(HasSubstr("Starting workers")));
  auto ping = GetLocalApi("/ping");
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->status, 200);
  ExpectCleanStop(*first);
}

// A verb from an ordinary user says what is missing, before it touches the data folder.
TEST_F(AgentE2E, AVerbWithoutAdministratorRightsSaysSoAndTouchesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the agent as another user";
  fs::permissions(root_, fs::perms(0755), fs::perm_options::replace);
  Agent::Options options;
  options.args = {"start"};
  options.wrapper = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  auto agent = Agent::Start(program_data_, run_.OutputFile("verb"), options);
  ASSERT_TRUE(agent);
  const auto status = agent->process().WaitExit(10s);
  ASSERT_TRUE(status) << agent->Output();
  EXPECT_EQ(*status, 1);
  EXPECT_EQ(agent->Output(), "Failed to start Nimbora Agent: run as root\n");
  EXPECT_FALSE(fs::exists(program_data_ / "Nimbora"));
}

TEST_F(AgentE2E, CapitalizedInstallIsNotAVerbAndRunsTheAgent) {
  RefusingPort down;
  auto agent = StartAgent("https://127.0.0.1:" + std::to_string(down.port()), {"Install"});
  ASSERT_TRUE(agent);
  ASSERT_TRUE(agent->WaitForLog("Starting workers", 10s)) << agent->Output();
  EXPECT_TRUE(WaitUntil(
      [] {
        auto ping = GetLocalApi("/ping");
        return ping && ping->status == 200;
      },
      5s));
  EXPECT_THAT(agent->Log(), Not(HasSubstr("Failed to")));
  ExpectCleanStop(*agent);
}

TEST_F(AgentE2E, TakenApiPortLeavesTheWorkersRunning) {
  const int holder = ListenOnApiPort();
  ASSERT_GE(holder, 0) << "port 9898 is in use already";

  auto collector = StartCollector();
  ASSERT_TRUE(collector);
  auto agent = StartAgent(collector->url());
  ASSERT_TRUE(agent);
  EXPECT_TRUE(agent->WaitForLog("API startup error: ", 10s)) << agent->Output();
  // The workers go on: the call home is answered and its answer stored.
  EXPECT_TRUE(collector->WaitForOutput("registered=true -> 200", 15s)) << agent->Output();
  EXPECT_TRUE(WaitForStoredRegistration("1"));
  EXPECT_EQ(CountOccurrences(agent->Log(), "API startup error: "), 1);
  ExpectCleanStop(*agent);
  ::close(holder);
}

TEST_F(AgentE2E, UnopenableOrDamagedDatabaseEndsStartUpWithStatusOne) {
  // Root may write anywhere, so the agent is run as the unprivileged "nobody" for the folder
  // without write permission.
  const bool root = ::geteuid() == 0;
  const std::vector<std::string> as_nobody =
      root ? std::vector<std::string>{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}
           : std::vector<std::string>{};
  struct Case {
    const char* name;
    std::function<fs::path()> prepare;  // gives ProgramData
    bool text_log;                      // the log folder can be made, so the line is there too
    std::string line;                   // the fatal line
    std::vector<std::string> wrapper;
  };
  const fs::path locked = root_ / "no-write-permission" / "Nimbora";
  // A data folder whose NBStore.db holds what `fill` leaves in a file that starts empty.
  const auto damaged = [&](const std::string& name,
                           const std::function<void(const fs::path&)>& fill) {
    const fs::path db = root_ / name / "Nimbora" / "NBStore.db";
    fs::create_directories(db.parent_path());
    std::ofstream{db};
    fill(db);
    return db.parent_path().parent_path();
  };
  const std::vector<Case> cases = {
      {"ProgramData is a file",
       [&] {
         const fs::path file = root_ / "not-a-folder";
         std::ofstream(file) << "x";
         return file;
       },
       false,
       "failed to connect DB: unable to open database file: Not a directory",
       {}},
      {"NBStore.db is a folder",
       [&] {
         const fs::path data = root_ / "db-is-a-folder";
         fs::create_directories(data / "Nimbora" / "NBStore.db");
         return data;
       },
       true,
       "failed to connect DB: unable to open database file: Is a directory",
       {}},
      {"data folder without write permission",
       [&] {
         fs::create_directories(locked / "logs");
         fs::permissions(root_, fs::perms(0755), fs::perm_options::replace);
         // Only the log folder is the agent's to write in.
         if (root) {
           EXPECT_EQ(::chown((locked / "logs").c_str(), 65534, 65534), 0);
         }
         fs::permissions(locked, fs::perms(0555), fs::perm_options::replace);
         return locked.parent_path();
       },
       true, "failed to connect DB: unable to open database file: Permission denied", as_nobody},
      {"NBStore.db holds no database",
       [&] {
         return damaged("garbage", [](const fs::path& db) {
           std::ofstream(db, std::ios::binary) << std::string(8192, 'g');
         });
       },
       true,
       "DB migration failed: file is not a database",
       {}},
      {"NBStore.db cut short",
       [&] {
         return damaged("truncated", [](const fs::path& db) {
           EXPECT_EQ(ExecDb(db,
                            "CREATE TABLE filler (x); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL "
                            "SELECT i + 1 FROM n WHERE i < 2000) INSERT INTO filler SELECT "
                            "randomblob(200) FROM n;"),
                     "");
           fs::resize_file(db, fs::file_size(db) / 2);
         });
       },
       true,
       "DB migration failed: database disk image is malformed",
       {}},
      // SQLite itself would take this one for an empty database.
      {"NBStore.db cut inside its first page, its write-ahead log gone",
       [&] {
         return damaged("cut-in-first-page", [](const fs::path& db) {
           EXPECT_EQ(ExecDb(db, "PRAGMA journal_mode=WAL; CREATE TABLE kept (x);"), "");
           fs::resize_file(db, 1024);
           fs::remove(fs::path(db).concat("-wal"));
         });
       },
       true,
       "DB migration failed: database disk image is malformed: the file is 1024 bytes, not a "
       "whole number of its 4096-byte pages",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Agent::Options options;
    options.wrapper = c.wrapper;
    auto agent = Agent::Start(c.prepare(), run_.OutputFile("agent"), options);
    ASSERT_TRUE(agent);
    const auto status = agent->process().WaitExit(10s);
    ASSERT_TRUE(status) << agent->Output();
    EXPECT_EQ(*status, 1);
    const std::string output = agent->Output();
    EXPECT_THAT(output, HasSubstr("Nimbora Agent starting"));
    EXPECT_THAT(output, HasSubstr(c.line + "\n"));
    EXPECT_THAT(output, Not(HasSubstr("Starting workers")));
    if (c.text_log) {
      EXPECT_THAT(agent->Log(), HasSubstr(c.line + "\n"));
    }
  }
  // The run folder is removed afterwards, also where its owner is no more than the test.
  fs::permissions(locked, fs::perms(0755), fs::perm_options::replace);
}

// As `nimbora-agent | head -n 2`: the reader takes two lines and goes away, and every later line
// meets a closed pipe.
TEST_F(AgentE2E, AConsoleThatWentAwayNeverStopsTheAgent) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  RefusingPort down;
  Agent::Options options;
  options.collector_url = "https://127.0.0.1:" + std::to_string(down.port());
  options.output_fd = fds[1];
  auto agent = Agent::Start(program_data_, run_.OutputFile("agent"), options);
  ::close(fds[1]);
  ASSERT_TRUE(agent);
  std::string head;
  char c = 0;
  while (CountOccurrences(head, "\n") < 2 && ::read(fds[0], &c, 1) == 1) head.push_back(c);
  ::close(fds[0]);
  EXPECT_THAT(head, HasSubstr("Nimbora Agent starting"));

  EXPECT_TRUE(WaitUntil(
      [] {
        auto ping = GetLocalApi("/ping");
        return ping && ping->status == 200;
      },
      10s))
      << "the agent ended: " << agent->process().WaitExit(0ms).value_or(-1);
  // Ctrl+C's own lines go to the closed pipe too; the agent still ends as it should, and the
  // file keeps every line the pipe could no longer take. The last line written before the stop
  // returns is the one sure to be there; nothing waits for the run task's own farewell.
  ExpectCleanStop(*agent);
  EXPECT_THAT(ReadFile(agent->log_file()), HasSubstr("Stopping Nimbora Agent Service"));
}

// A local program that opens thousands of connections to the status API and holds them, and
// another that sends its request a byte at a time, during a round of many targets.
TEST_F(AgentE2E, AbusedStatusApiLeavesTheRoundAndTheStatusAnswerAlone) {
  constexpr int kTargets = 1000;
  constexpr int kIdleConnections = 3000;
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_max < kIdleConnections + 200) GTEST_SKIP() << "too few descriptors allowed";
  rlimit raised{files.rlim_max, files.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);

  DevCollector::Options options;
  options.targets_file = (root_ / "targets.json").string();
  std::ofstream(options.targets_file) << "[]";
  auto collector = StartCollector(options);
  ASSERT_TRUE(collector);
  std::string serial;
  ASSERT_NO_FATAL_FAILURE(RegisterOnce(*collector, serial));
  // Every other target is the collector's open port, the rest a refusing one; they are stored
  // as a download would leave them, and the collector lists the same.
  RefusingPort refusing;
  ASSERT_NE(refusing.port(), 0);
  Json list = Json::array();
  std::string insert = "BEGIN;\n";
  for (int i = 0; i < kTargets; ++i) {
    const std::string id = "t-" + std::to_string(i);
    const std::string port = std::to_string(i % 2 == 0 ? collector->port() : refusing.port());
    list.push_back(
        {{"id", id}, {"type", "port"}, {"host", "127.0.0.1"}, {"port", port}, {"fqdn", ""}});
    insert += "INSERT OR REPLACE INTO targets (id, type, host, port, fqdn) VALUES ('" + id +
              "', 'port', '127.0.0.1', '" + port + "', '');\n";
  }
  std::ofstream(options.targets_file, std::ios::trunc) << list.dump();
  ASSERT_EQ(ExecDb(AgentDb(), insert + "COMMIT;"), "");

  auto agent = StartAgent(collector->url());
  ASSERT_TRUE(agent);
  ASSERT_TRUE(WaitUntil([] { return GetLocalApi("/ping").has_value(); }, 10s)) << agent->Output();

  std::vector<int> held;
  const auto connect_api = [] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Closed with a reset, so the connections the agent ended first leave no TIME_WAIT on port
    // 9898 that would keep later tests from binding it.
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(9898);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  };
  for (int i = 0; i < kIdleConnections; ++i) {
    if (const int fd = connect_api(); fd >= 0) held.push_back(fd);
  }
  EXPECT_GT(held.size(), kIdleConnections / 2u) << "the attack did not get going";
  std::atomic<bool> dripping{true};
  std::thread dripper([&] {
    while (dripping) {
      const int fd = connect_api();
      const std::string head = "GET /status HTTP/1.1\r\nHost: 127.0.0.1:9898\r\nX-Pad: ";
      for (const char c : head + std::string(4096, 'a')) {
        if (!dripping || ::send(fd, &c, 1, MSG_NOSIGNAL) != 1) break;
        std::this_thread::sleep_for(20ms);
      }
      if (fd >= 0) ::close(fd);
    }
  });

  // The console's request is still answered while the attack goes on.
  EXPECT_TRUE(WaitUntil([] { return GetStatus().has_value(); }, 10s));
  // The first round: every target checked as it would be without the attack.
  const bool all = WaitUntil(
      [&] {
        auto rows = QueryDb(collector->db(), "SELECT count(*) FROM metrics");
        return rows && (*rows)[0][0] == std::to_string(kTargets);
      },
      90s);
  EXPECT_TRUE(GetStatus().has_value());
  std::size_t agent_descriptors = 0;
  for ([[maybe_unused]] const auto& entry :
       fs::directory_iterator("/proc/" + std::to_string(agent->process().pid()) + "/fd")) {
    ++agent_descriptors;
  }
  dripping = false;
  dripper.join();
  for (const int fd : held) ::close(fd);
  ASSERT_TRUE(all) << collector->Output();
  // The held connections were not the agent's to keep.
  EXPECT_LT(agent_descriptors, 200u);

  auto rows =
      QueryDb(collector->db(),
              "SELECT status, error_code, count(*) FROM metrics GROUP BY status, error_code "
              "ORDER BY status");
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, (Rows{{"0", "CONNECTION_REFUSED", std::to_string(kTargets / 2)},
                         {"1", "", std::to_string(kTargets / 2)}}));
  ExpectCleanStop(*agent);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
}

// Started with the 1,024 open files a shell or a service manager grants by default, the agent
// takes all the hard limit allows.
TEST_F(AgentE2E, StartUpRaisesTheOpenFileLimitToTheHardLimit) {
  rlimit inherited{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &inherited), 0);
  if (inherited.rlim_max <= 1024) GTEST_SKIP() << "the hard limit leaves nothing to raise";
  rlimit usual{1024, inherited.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &usual), 0);
  RefusingPort down;
  auto agent = StartAgent("https://127.0.0.1:" + std::to_string(down.port()));
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &inherited), 0);
  ASSERT_TRUE(agent);
  ASSERT_TRUE(agent->WaitForLog("Starting workers", 10s)) << agent->Output();

  // "Max open files            <soft>               <hard>               files"
  std::ifstream limits("/proc/" + std::to_string(agent->process().pid()) + "/limits");
  std::string line;
  while (std::getline(limits, line) && line.rfind("Max open files", 0) != 0) {
  }
  std::istringstream fields(line.substr(std::string("Max open files").size()));
  std::string soft;
  std::string hard;
  fields >> soft >> hard;
  EXPECT_EQ(soft, std::to_string(inherited.rlim_max)) << line;
  EXPECT_EQ(hard, std::to_string(inherited.rlim_max)) << line;
  ExpectCleanStop(*agent);
}

}  // namespace
}  // namespace nimbora::e2e
