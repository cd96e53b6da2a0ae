// The engine on short periods with its data folder on a small filesystem of its own that fills
// up while it runs and is freed again. The filesystem is a tmpfs in a mount namespace of this
// test process, so nothing of the machine's own mounts changes; the agent and the collector
// started afterwards share the namespace.

#include <errno.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "tests/e2e/support.h"

namespace nimbora::e2e {
namespace {

using ::testing::HasSubstr;

// A tmpfs of a few MB over one folder, unmounted when it goes.
class SmallFilesystem {
 public:
  SmallFilesystem() = default;
  SmallFilesystem(const SmallFilesystem&) = delete;
  SmallFilesystem& operator=(const SmallFilesystem&) = delete;
  ~SmallFilesystem() {
    if (!folder_.empty()) ::umount2(folder_.c_str(), MNT_DETACH);
  }

  // Why it could not be made, or empty. Needs root and a single-threaded process.
  std::string Mount(const fs::path& folder, const std::string& size) {
    const auto failed = [](const char* what) {
      return std::string(what) + ": " + std::strerror(errno);
    };
    if (::unshare(CLONE_NEWNS) != 0) return failed("unshare(CLONE_NEWNS)");
    // Mounts made from here on must not travel back to the machine's namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return failed("make / private");
    }
    const std::string options = "size=" + size + ",mode=0755";
    if (::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      return failed("mount tmpfs");
    }
    folder_ = folder;
    return {};
  }

 private:
  fs::path folder_;
};

// Writes to `path` until the filesystem refuses; the bytes written.
std::size_t FillUp(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  const std::string chunk(4096, 'x');
  std::size_t total = 0;
  while (true) {
    const ssize_t n = ::write(fd, chunk.data(), chunk.size());
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return total;
}

// The lines of `text` that hold every one of `parts`.
std::vector<std::string> LinesWith(const std::string& text, std::vector<std::string> parts) {
  std::vector<std::string> found;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    bool all = true;
    for (const auto& part : parts) all = all && line.find(part) != std::string::npos;
    if (all) found.push_back(line);
  }
  return found;
}

std::set<std::string> Ids(const std::optional<Rows>& rows) {
  std::set<std::string> ids;
  for (const auto& row : rows.value_or(Rows{})) ids.insert(row[0]);
  return ids;
}

TEST(FullDisk, StoreWritesFailWhileTheDiskIsFullAndRecoverOnceSpaceIsFreed) {
  RunFolder run("nimbora-full-disk");
  ASSERT_FALSE(run.root().empty()) << "no temporary folder";
  const fs::path program_data = run.root() / "ProgramData";
  fs::create_directories(program_data);
  SmallFilesystem small;
  if (const std::string why = small.Mount(program_data, "8m"); !why.empty()) {
    GTEST_SKIP() << "no filesystem of its own for the data folder: " << why;
  }

  RefusingPort refusing;
  ASSERT_NE(refusing.port(), 0);
  DevCollector::Options options;
  options.targets_file = (run.root() / "targets.json").string();
  std::ofstream(options.targets_file) << "[]";
  auto collector =
      DevCollector::Start(run.root() / "collector", run.OutputFile("collector"), options);
  ASSERT_TRUE(collector);
  options.port = collector->port();
  Json targets = Json::array();
  targets.push_back({{"id", "disk-port-collector"},
                     {"type", "port"},
                     {"host", "127.0.0.1"},
                     {"port", std::to_string(collector->port())},
                     {"fqdn", ""}});
  targets.push_back({{"id", "disk-port-refused"},
                     {"type", "port"},
                     {"host", "127.0.0.1"},
                     {"port", std::to_string(refusing.port())},
                     {"fqdn", ""}});
  std::ofstream(options.targets_file, std::ios::trunc) << targets.dump();

  Agent::Options agent_options;
  agent_options.binary = NIMBORA_SOAK_AGENT;
  agent_options.args = {"--no-record"};
  agent_options.collector_url = collector->url();
  agent_options.collector_ca = collector->ca().string();
  auto agent = Agent::Start(program_data, run.OutputFile("agent"), agent_options);
  ASSERT_TRUE(agent);
  const auto context = [&] {
    return "\n--- agent ---\n" + agent->Output() + "\n--- collector ---\n" + collector->Output();
  };
  ASSERT_TRUE(collector->WaitForOutput(" accepted=", 30s)) << context();

  const auto count = [&](const std::string& sql) {
    auto rows = QueryDb(agent->db(), sql);
    return rows && !rows->empty() ? std::stoll((*rows)[0][0]) : -1;
  };
  const auto upload_events = [&] {
    return count(
        "SELECT count(*) FROM agent_logs WHERE component = 'upload' AND "
        "message = 'Metric upload successful'");
  };

  // With the collector away, metrics wait in the store; then the disk fills up.
  ASSERT_TRUE(collector->Stop());
  ASSERT_TRUE(WaitUntil([&] { return count("SELECT count(*) FROM metrics") >= 6; }, 30s))
      << context();
  const fs::path filler = program_data / "filler";
  ASSERT_GT(FillUp(filler), 0u);
  const std::set<std::string> waiting = Ids(QueryDb(agent->db(), "SELECT id FROM metrics"));
  ASSERT_FALSE(waiting.empty());

  // Metric inserts and event writes are refused; the store layer names each failed statement.
  const auto full = [&](const std::string& sql) {
    return !LinesWith(agent->Output(), {"store: statement failed: database or disk is full", sql})
                .empty();
  };
  ASSERT_TRUE(WaitUntil([&] { return full("INSERT INTO metrics"); }, 30s)) << context();
  ASSERT_TRUE(WaitUntil([&] { return full("INSERT INTO agent_logs"); }, 30s)) << context();

  // What was stored before still goes up once the collector is back, and since the uploaded
  // rows cannot be deleted on a full disk, the agent says so and sends them again later.
  collector = DevCollector::Start(run.root() / "collector", run.OutputFile("collector"), options);
  ASSERT_TRUE(collector);
  const auto received = [&] { return Ids(QueryDb(collector->db(), "SELECT id FROM metrics")); };
  ASSERT_TRUE(WaitUntil(
      [&] {
        const auto got = received();
        return std::includes(got.begin(), got.end(), waiting.begin(), waiting.end());
      },
      30s))
      << context();
  EXPECT_TRUE(agent->process().WaitForOutput(
      "Failed to delete uploaded metrics: database or disk is full", 30s))
      << context();
  EXPECT_FALSE(agent->process().WaitExit(0ms)) << context();

  // Space comes back: without a restart, new metrics are stored and uploaded, the waiting rows
  // leave the store, and events are recorded again.
  const auto events_before = upload_events();
  const std::size_t received_before = received().size();
  fs::remove(filler);
  EXPECT_TRUE(WaitUntil([&] { return received().size() >= received_before + 4; }, 30s))
      << context();
  EXPECT_TRUE(WaitUntil(
      [&] {
        const auto left = Ids(QueryDb(agent->db(), "SELECT id FROM metrics"));
        return std::none_of(left.begin(), left.end(),
                            [&](const std::string& id) { return waiting.count(id) > 0; });
      },
      30s))
      << context();
  EXPECT_TRUE(WaitUntil([&] { return upload_events() > events_before; }, 30s)) << context();

  const auto stopped = agent->Stop(10s);
  ASSERT_TRUE(stopped) << "still running after SIGINT" << context();
  EXPECT_EQ(*stopped, 0) << context();
  auto check = QueryDb(agent->db(), "PRAGMA integrity_check");
  ASSERT_TRUE(check);
  EXPECT_EQ(*check, (Rows{{"ok"}}));
  EXPECT_TRUE(collector->Stop());
}

}  // namespace
}  // namespace nimbora::e2e
