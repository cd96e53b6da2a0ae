#include "internal/engine/store/store.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "internal/engine/store/eventlog.h"
#include "internal/engine/store/testing/store_test_util.h"
#include "internal/shared/testing/scoped_env_testing.h"

namespace nimbora::engine {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::StartsWith;
using namespace nimbora::engine::storetest;

// Every column as PRAGMA table_info reports it: name, type, not-null flag, default, pk position.
// (The pragma spells the types it knows in capitals; the schema's own text keeps ours.)
std::vector<std::string> Columns(Store& store, const std::string& table) {
  std::vector<std::string> out;
  for (const auto& row : Rows(store,
                              "SELECT name, lower(type), \"notnull\", dflt_value, pk "
                              "FROM pragma_table_info(?)",
                              {table})) {
    out.push_back(Str(row[0]) + " " + Str(row[1]) + " notnull=" + Str(row[2]) +
                  " default=" + Str(row[3]) + " pk=" + Str(row[4]));
  }
  return out;
}

// Tables and indexes in creation order, with the column each index covers and its uniqueness.
std::vector<std::string> SchemaObjects(Store& store) {
  std::vector<std::string> out;
  for (const auto& row :
       Rows(store, "SELECT type, name, tbl_name FROM sqlite_master ORDER BY rowid")) {
    std::string line = Str(row[0]) + " " + Str(row[1]);
    if (Str(row[0]) == "index") {
      const auto cols = Rows(store, "SELECT name FROM pragma_index_info(?)", {Str(row[1])});
      line += " on " + Str(row[2]) + "(";
      for (const auto& c : cols) line += Str(c[0]);
      line += ")";
    }
    out.push_back(line);
  }
  return out;
}

// Everything a reopen must leave alone: the schema's SQL and every row of every table.
std::vector<std::string> Snapshot(Store& store) {
  std::vector<std::string> out;
  for (const auto& row : Rows(store, "SELECT type, name, sql FROM sqlite_master ORDER BY rowid")) {
    out.push_back(Str(row[0]) + "|" + Str(row[1]) + "|" + Str(row[2]));
  }
  for (const char* table : {"agent_logs", "metrics", "probes", "targets"}) {
    for (const auto& row : Rows(store, std::string("SELECT * FROM ") + table + " ORDER BY id")) {
      std::string line = table;
      for (const auto& v : row) line += "|" + Str(v);
      out.push_back(line);
    }
  }
  return out;
}

TEST(OpenDatabase, FreshFileGetsTheFourTablesAndIndexesInOrder) {
  TempDir dir;
  testing::internal::CaptureStdout();
  auto store = OpenIn(dir);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(store);
  EXPECT_THAT(out, HasSubstr("Database opened: " + dir.File("NBStore.db")));
  EXPECT_THAT(out, testing::Not(HasSubstr("failed to set")));

  EXPECT_THAT(SchemaObjects(*store),
              testing::ElementsAre(
                  "table agent_logs", "index sqlite_autoindex_agent_logs_1 on agent_logs(id)",
                  "index idx_agent_logs_level on agent_logs(level)",
                  "index idx_agent_logs_component on agent_logs(component)",
                  "index idx_agent_logs_created_at on agent_logs(created_at)", "table metrics",
                  "index sqlite_autoindex_metrics_1 on metrics(id)",
                  "index idx_metrics_timestamp on metrics(timestamp)", "table probes",
                  "index sqlite_autoindex_probes_1 on probes(id)", "table targets",
                  "index sqlite_autoindex_targets_1 on targets(id)"));

  EXPECT_THAT(Columns(*store, "agent_logs"),
              testing::ElementsAre("id text notnull=0 default=NULL pk=1",
                                   "level text notnull=0 default=NULL pk=0",
                                   "component text notnull=0 default=NULL pk=0",
                                   "message text notnull=0 default=NULL pk=0",
                                   "metadata text notnull=0 default=NULL pk=0",
                                   "created_at datetime notnull=0 default=NULL pk=0"));
  EXPECT_THAT(
      Columns(*store, "metrics"),
      testing::ElementsAre(
          "id text notnull=0 default=NULL pk=1", "target_id text notnull=0 default=NULL pk=0",
          "host text notnull=0 default=NULL pk=0", "status integer notnull=0 default=NULL pk=0",
          "rtt integer notnull=0 default=NULL pk=0", "error_msg text notnull=0 default=NULL pk=0",
          "error_code text notnull=0 default=NULL pk=0",
          "target_type text notnull=0 default=NULL pk=0",
          "location text notnull=0 default=NULL pk=0",
          "timestamp datetime notnull=0 default=NULL pk=0"));
  // The live fields of the registration record have no column.
  EXPECT_THAT(Columns(*store, "probes"),
              testing::ElementsAre("id text notnull=0 default=NULL pk=1",
                                   "serial_no text notnull=0 default=NULL pk=0",
                                   "is_registered numeric notnull=0 default=NULL pk=0",
                                   "created_at datetime notnull=0 default=NULL pk=0"));
  EXPECT_THAT(Columns(*store, "targets"),
              testing::ElementsAre(
                  "id text notnull=0 default=NULL pk=1", "type text notnull=0 default=NULL pk=0",
                  "host text notnull=0 default=NULL pk=0", "port text notnull=0 default=NULL pk=0",
                  "fqdn text notnull=0 default=NULL pk=0"));

  // The key is a table constraint, and no index is unique but the key's own.
  for (const auto& row : Rows(*store, "SELECT sql FROM sqlite_master WHERE type = 'table'")) {
    EXPECT_THAT(Str(row[0]), HasSubstr("PRIMARY KEY (\"id\"))"));
    EXPECT_THAT(Str(row[0]),
                testing::Not(testing::AnyOf(HasSubstr("NOT NULL"), HasSubstr("UNIQUE"),
                                            HasSubstr("DEFAULT"), HasSubstr("REFERENCES"))));
  }
  EXPECT_TRUE(Rows(*store,
                   "SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx%' "
                   "AND sql LIKE '%UNIQUE%'")
                  .empty());

  // The connection's tuning.
  EXPECT_EQ(Str(Rows(*store, "PRAGMA journal_mode")[0][0]), "wal");
  EXPECT_EQ(Str(Rows(*store, "PRAGMA synchronous")[0][0]), "1");
  EXPECT_EQ(Str(Rows(*store, "PRAGMA busy_timeout")[0][0]), "5000");
  EXPECT_EQ(Str(Rows(*store, "PRAGMA temp_store")[0][0]), "2");
}

TEST(OpenDatabase, ReopeningChangesNothing) {
  TempDir dir;
  std::vector<std::string> before;
  {
    auto store = OpenIn(dir);
    ASSERT_TRUE(store);
    auto filled = store->RunSync<std::int64_t>(runtime::Context::Background(), [](Db& db) {
      (void)db.Exec("INSERT INTO targets VALUES ('t1', 'ping', 'h', '', '')");
      (void)db.Exec(
          "INSERT INTO probes VALUES ('p1', 'ABCDEFGH23', 1, '2026-07-25 12:00:00+00:00')");
      return db.Exec(
          "INSERT INTO metrics VALUES ('m1', 't1', 'h', 1, 5, '', '', 'ping', '', "
          "'2026-07-25 12:00:00.5+00:00')");
    });
    ASSERT_TRUE(filled);
    before = Snapshot(*store);
  }
  auto store = OpenIn(dir);
  ASSERT_TRUE(store);
  EXPECT_EQ(Snapshot(*store), before);
}

TEST(OpenDatabase, OlderTablesGainMissingColumnsAndIndexesAndKeepTheirRows) {
  TempDir dir;
  const std::string path = dir.File("NBStore.db");
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(
        sqlite3_exec(raw,
                     "CREATE TABLE metrics (id text, host text, extra text, PRIMARY KEY (id));"
                     "INSERT INTO metrics VALUES ('m1', 'example.org', 'kept');"
                     "CREATE TABLE targets (id text, TYPE text, PRIMARY KEY (id));"
                     "INSERT INTO targets VALUES ('t1', 'dns');",
                     nullptr, nullptr, nullptr),
        SQLITE_OK);
    sqlite3_close(raw);
  }
  auto store = OpenIn(dir);
  ASSERT_TRUE(store);
  EXPECT_THAT(
      Columns(*store, "metrics"),
      testing::ElementsAre(StartsWith("id text"), StartsWith("host text"), StartsWith("extra text"),
                           StartsWith("target_id text"), StartsWith("status integer"),
                           StartsWith("rtt integer"), StartsWith("error_msg text"),
                           StartsWith("error_code text"), StartsWith("target_type text"),
                           StartsWith("location text"), StartsWith("timestamp datetime")));
  // Column names compare without regard to case, as SQLite treats them.
  EXPECT_THAT(
      Columns(*store, "targets"),
      testing::ElementsAre(StartsWith("id text"), StartsWith("TYPE text"), StartsWith("host text"),
                           StartsWith("port text"), StartsWith("fqdn text")));
  EXPECT_EQ(
      Rows(*store, "SELECT name FROM sqlite_master WHERE name = 'idx_metrics_timestamp'").size(),
      1u);
  const auto metric = Rows(*store, "SELECT id, host, extra, status FROM metrics");
  ASSERT_EQ(metric.size(), 1u);
  EXPECT_EQ(Str(metric[0][0]) + Str(metric[0][1]) + Str(metric[0][2]) + Str(metric[0][3]),
            "m1example.orgkeptNULL");
  EXPECT_EQ(Rows(*store, "SELECT * FROM targets WHERE id = 't1' AND type = 'dns'").size(), 1u);
  // The missing tables were created in the usual order around the existing ones.
  EXPECT_EQ(
      Rows(*store, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY rowid").size(),
      4u);
}

TEST(OpenDatabase, FailuresCarryTheirStartUpLine) {
  TempDir dir;
  // A folder that does not exist cannot hold the file.
  auto missing_dir = TryOpenDatabase(dir.File("absent/NBStore.db"));
  ASSERT_FALSE(missing_dir);
  EXPECT_THAT(missing_dir.error().message(),
              StartsWith("failed to connect DB: unable to open database file"));

  // A file that is not a database opens, fails every PRAGMA (each logged, opening goes on)
  // and then fails the migration.
  const std::string junk = dir.File("junk.db");
  std::ofstream(junk) << std::string(4096, 'x');
  testing::internal::CaptureStdout();
  auto not_db = TryOpenDatabase(junk);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(not_db);
  EXPECT_EQ(not_db.error().message(), "DB migration failed: file is not a database");
  EXPECT_THAT(out, HasSubstr("failed to set SQLite journal_mode: file is not a database"));
  EXPECT_THAT(out, testing::Not(HasSubstr("Database opened")));
}

TEST(OpenDatabaseDeathTest, UnopenablePathEndsTheProcessWithStatusOne) {
  TempDir dir;
  EXPECT_EXIT(OpenDatabase(dir.File("absent/NBStore.db")), testing::ExitedWithCode(1), "");
}

// ---------------------------------------------------------------------------------------------
// The store thread

// Holds the store thread inside a job until released, so that later jobs stay queued.
class Blocker {
 public:
  explicit Blocker(Store& store) : state_(std::make_shared<State>()) {
    store.Post([state = state_](Db&) {
      state->entered.Raise();
      state->release.Wait();
    });
    state_->entered.Wait();
  }
  ~Blocker() { state_->release.Raise(); }

 private:
  // A one-way signal between two threads. Not std::latch: in the MinGW build a latch's waiter
  // can sleep on after the count reached zero, which hung this under Wine.
  class Signal {
   public:
    void Raise() {
      {
        std::lock_guard lock(mutex_);
        raised_ = true;
      }
      raised_cv_.notify_all();
    }
    void Wait() {
      std::unique_lock lock(mutex_);
      raised_cv_.wait(lock, [this] { return raised_; });
    }

   private:
    std::mutex mutex_;
    std::condition_variable raised_cv_;
    bool raised_ = false;
  };
  // Shared with the held job, which may still be waking up when the blocker is gone.
  struct State {
    Signal entered;
    Signal release;
  };
  std::shared_ptr<State> state_;
};

// A statement that would run for minutes.
constexpr const char* kEndlessQuery =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 100000000000) "
    "SELECT count(*) FROM c";

TEST(Store, QueuedJobWhoseContextEndsIsGivenUpAndNeverRun) {
  TempDir dir;
  auto store = OpenIn(dir);
  ASSERT_TRUE(store);
  runtime::EventLoop loop;
  loop.Start();
  std::atomic<int> ran{0};
  {
    Blocker blocker(*store);
    // From a coroutine: the deadline passes while the job waits behind the blocker.
    auto [ctx, cancel] = runtime::WithTimeout(runtime::Context::Background(), 30ms);
    // Returns while the store thread is still blocked.
    auto result = RunOn<Result<int>>(loop, [&, ctx = ctx]() -> runtime::Task<Result<int>> {
      co_return co_await store->Run<int>(ctx, [&](Db&) -> Result<int> { return ++ran; });
    });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "context deadline exceeded");
    EXPECT_EQ(result.error().kind(), ErrorKind::kDeadlineExceeded);

    // From a coroutine: a cancel from another thread while queued.
    auto [ctx3, cancel3] = runtime::WithCancel(runtime::Context::Background());
    std::thread stopper([cancel3 = cancel3] {
      std::this_thread::sleep_for(20ms);
      cancel3();
    });
    auto stopped = RunOn<Result<int>>(loop, [&, ctx3 = ctx3]() -> runtime::Task<Result<int>> {
      co_return co_await store->Run<int>(ctx3, [&](Db&) -> Result<int> { return ++ran; });
    });
    stopper.join();
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message(), "context canceled");

    // From a blocked thread: a cancel while queued.
    auto [ctx2, cancel2] = runtime::WithCancel(runtime::Context::Background());
    std::thread canceller([cancel2 = cancel2] {
      std::this_thread::sleep_for(20ms);
      cancel2();
    });
    auto sync = store->RunSync<int>(ctx2, [&](Db&) -> Result<int> { return ++ran; });
    canceller.join();
    ASSERT_FALSE(sync);
    EXPECT_EQ(sync.error().message(), "context canceled");
    cancel();
  }
  // Once the store is free again, later jobs run; the given-up ones never do.
  auto after = store->RunSync<int>(runtime::Context::Background(),
                                   [&](Db&) -> Result<int> { return ran.load(); });
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, 0);

  // A context that had ended before the call never reaches the queue.
  auto [done_ctx, done_cancel] = runtime::WithCancel(runtime::Context::Background());
  done_cancel();
  auto refused = store->RunSync<int>(done_ctx, [&](Db&) -> Result<int> { return ++ran; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "context canceled");
  EXPECT_EQ(ran.load(), 0);
}

TEST(Store, RunningStatementEndsWithItsContext) {
  TempDir dir;
  auto store = OpenIn(dir);
  ASSERT_TRUE(store);
  runtime::EventLoop loop;
  loop.Start();

  testing::internal::CaptureStdout();
  auto [ctx, cancel] = runtime::WithTimeout(runtime::Context::Background(), 100ms);
  auto result = RunOn<Result<std::vector<SqlRow>>>(
      loop, [&, ctx = ctx]() -> runtime::Task<Result<std::vector<SqlRow>>> {
        co_return co_await store->Run<std::vector<SqlRow>>(
            ctx, [](Db& db) { return db.Query(kEndlessQuery); });
      });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "context deadline exceeded");
  cancel();

  auto [ctx2, cancel2] = runtime::WithCancel(runtime::Context::Background());
  std::thread canceller([cancel2 = cancel2] {
    std::this_thread::sleep_for(50ms);
    cancel2();
  });
  auto sync = store->RunSync<std::vector<SqlRow>>(ctx2, [](Db& db) {
    auto first = db.Query(kEndlessQuery);
    // The job goes on after the interrupt, but its context has ended: no further statement runs.
    EXPECT_FALSE(db.Exec("INSERT INTO targets (id) VALUES ('never')"));
    return first;
  });
  canceller.join();
  ASSERT_FALSE(sync);
  EXPECT_EQ(sync.error().message(), "context canceled");
  const std::string out = testing::internal::GetCapturedStdout();
  // Failed statements are reported with their SQL.
  EXPECT_THAT(out, HasSubstr("context deadline exceeded"));
  EXPECT_THAT(out, HasSubstr(kEndlessQuery));

  // The connection is fine afterwards.
  EXPECT_TRUE(Rows(*store, "SELECT id FROM targets").empty());
}

TEST(Store, CoroutineResumesOnItsOwnLoopAndJobsRunOnTheStoreThread) {
  TempDir dir;
  auto store = OpenIn(dir);
  ASSERT_TRUE(store);
  runtime::EventLoop loop;
  loop.Start();
  struct Threads {
    std::thread::id before, job, after;
  };
  const Threads t = RunOn<Threads>(loop, [&]() -> runtime::Task<Threads> {
    Threads t;
    t.before = std::this_thread::get_id();
    auto job = co_await store->Run<std::thread::id>(
        runtime::Context::Background(),
        [](Db&) -> Result<std::thread::id> { return std::this_thread::get_id(); });
    t.job = *job;
    t.after = std::this_thread::get_id();
    co_return t;
  });
  EXPECT_EQ(t.after, t.before);
  EXPECT_NE(t.job, t.before);
  EXPECT_NE(t.job, std::this_thread::get_id());
}

TEST(Store, SlowAndFailedStatementsAreReportedOnStandardOutput) {
  TempDir dir;
  auto store = OpenIn(dir);
  ASSERT_TRUE(store);

  // Another connection holds the write lock until 300 ms after our job started: the insert
  // waits for it (busy time-out) and so certainly runs past 200 ms.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(dir.File("NBStore.db").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  std::thread releaser;

  testing::internal::CaptureStdout();
  auto outcome = store->RunSync<bool>(runtime::Context::Background(), [&](Db& db) -> Result<bool> {
    releaser = std::thread([other] {
      std::this_thread::sleep_for(300ms);
      sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    });
    auto slow = db.Exec("INSERT INTO targets (id) VALUES (?)", {std::string("late")});
    const bool failed = !db.Exec("INSERT INTO nowhere VALUES (?)", {std::int64_t{1}});
    const auto missing = db.QueryFirst("SELECT id FROM targets WHERE id = ?", {std::string("x")});
    const bool not_found = !missing && missing.error().kind() == ErrorKind::kNotFound &&
                           missing.error().message() == "record not found";
    return slow.has_value() && failed && not_found;
  });
  const std::string out = testing::internal::GetCapturedStdout();
  releaser.join();
  sqlite3_close(other);

  ASSERT_TRUE(outcome);
  EXPECT_TRUE(*outcome);
  EXPECT_THAT(out, HasSubstr("slow statement"));
  EXPECT_THAT(out, HasSubstr("[rows:1] INSERT INTO targets (id) VALUES (?)"));
  EXPECT_THAT(out, HasSubstr("no such table: nowhere"));
  EXPECT_THAT(out, HasSubstr("INSERT INTO nowhere VALUES (?)"));
  EXPECT_THAT(out, HasSubstr("record not found"));
  EXPECT_THAT(out, HasSubstr("[rows:0] SELECT id FROM targets WHERE id = ?"));
}

TEST(Store, PostedJobsRunInOrderWithoutBlockingTheCaller) {
  TempDir dir;
  auto store = OpenIn(dir);
  ASSERT_TRUE(store);
  std::vector<int> seen;
  {
    Blocker blocker(*store);
    // The store thread is held: posting must still return at once.
    for (int i = 0; i < 500; ++i) store->Post([&seen, i](Db&) { seen.push_back(i); });
  }
  auto done = store->RunSync<std::size_t>(runtime::Context::Background(),
                                          [&](Db&) -> Result<std::size_t> { return seen.size(); });
  ASSERT_TRUE(done);
  ASSERT_EQ(*done, 500u);
  for (int i = 0; i < 500; ++i) ASSERT_EQ(seen[static_cast<std::size_t>(i)], i);
}

// Events posted while the store is far behind are dropped beyond a bound rather than held until
// memory runs out; the number dropped is told once the queue takes events again.
TEST(Store, PostedEventsBeyondTheBoundAreDroppedAndCounted) {
  TempDir dir;
  auto store = OpenIn(dir);
  ASSERT_TRUE(store);
  testing::internal::CaptureStdout();
  {
    Blocker blocker(*store);
    for (int i = 0; i < 10005; ++i) LogEvent(*store, kLevelInfo, kComponentDatabase, "e", "");
  }
  const auto stored = [&] { return Rows(*store, "SELECT count(*) FROM agent_logs"); };
  EXPECT_EQ(Str(stored()[0][0]), "10000");
  LogEvent(*store, kLevelInfo, kComponentDatabase, "after", "");
  EXPECT_EQ(Str(stored()[0][0]), "10001");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("Dropped 5 events while the store was behind\n"));
}

// A stop drains what is queued, the events included, checkpoints and closes the database;
// whatever comes later fails at once instead of waiting for a thread that is gone.
TEST(Store, CloseRunsWhatIsQueuedThenRefusesLaterJobs) {
  TempDir dir;
  auto store = OpenIn(dir);
  ASSERT_TRUE(store);
  std::optional<Result<std::int64_t>> waited;
  std::thread waiter;
  {
    Blocker blocker(*store);
    for (int i = 0; i < 3; ++i) LogEvent(*store, kLevelInfo, kComponentDatabase, "queued", "");
    waiter = std::thread([&] {
      waited = store->RunSync<std::int64_t>(runtime::Context::Background(), [](Db& db) {
        return db.Exec("INSERT INTO targets (id, host) VALUES ('t', 'h')");
      });
    });
    std::this_thread::sleep_for(20ms);  // the insert queues behind the blocker
  }
  store->Close(5s);
  waiter.join();
  ASSERT_TRUE(waited && *waited) << (waited ? waited->error().message() : "no result");
  EXPECT_FALSE(std::filesystem::exists(dir.File("NBStore.db-wal")));

  auto later =
      store->RunSync<int>(runtime::Context::Background(), [](Db&) -> Result<int> { return 1; });
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message(), "store closed");
  LogEvent(*store, kLevelInfo, kComponentDatabase, "too late", "");
  store.reset();

  auto reopened = OpenIn(dir);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(Rows(*reopened, "SELECT message FROM agent_logs").size(), 3u);
  EXPECT_EQ(Rows(*reopened, "SELECT id FROM targets").size(), 1u);
}

// A drain has a limit: a statement still running then is interrupted, and the jobs behind it
// are not run but answered.
TEST(Store, CloseInterruptsWhatRunsPastItsLimit) {
  TempDir dir;
  auto store = OpenIn(dir);
  ASSERT_TRUE(store);
  std::optional<Result<std::vector<SqlRow>>> endless;
  std::optional<Result<int>> behind;
  std::thread first([&] {
    endless = store->RunSync<std::vector<SqlRow>>(runtime::Context::Background(),
                                                  [](Db& db) { return db.Query(kEndlessQuery); });
  });
  std::this_thread::sleep_for(50ms);
  std::thread second([&] {
    behind =
        store->RunSync<int>(runtime::Context::Background(), [](Db&) -> Result<int> { return 1; });
  });
  std::this_thread::sleep_for(50ms);
  testing::internal::CaptureStdout();
  store->Close(100ms);
  first.join();
  second.join();
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(endless && !*endless);
  EXPECT_EQ(endless->error().message(), "interrupted");
  ASSERT_TRUE(behind && !*behind);
  EXPECT_EQ(behind->error().message(), "store closed");
}

// ---------------------------------------------------------------------------------------------
// Grouped saves

constexpr auto kGrouped = Store::Commit::kGrouped;

// Starts a grouped save on the loop; the future holds its answer.
std::future<Result<std::int64_t>> StartSave(runtime::EventLoop& loop, Store& store,
                                            StoreJob<std::int64_t> job) {
  return asio::co_spawn(
      loop.executor(),
      store.Run<std::int64_t>(runtime::Context::Background(), std::move(job), kGrouped),
      asio::use_future);
}

// Returns once every task started on the loop before has run up to its first wait: the saves it
// started are queued.
void Settle(runtime::EventLoop& loop) {
  RunOn<int>(loop, []() -> runtime::Task<int> { co_return 0; });
}

// How many targets a second connection sees committed.
std::int64_t CommittedTargets(sqlite3* other) {
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(other, "SELECT count(*) FROM targets", -1, &stmt, nullptr);
  std::int64_t n = -1;
  if (sqlite3_step(stmt) == SQLITE_ROW) n = sqlite3_column_int64(stmt, 0);
  sqlite3_finalize(stmt);
  return n;
}

StoreJob<std::int64_t> InsertTargetRow(std::string id, std::string host = "h") {
  return [id = std::move(id), host = std::move(host)](Db& db) {
    return db.Exec("INSERT INTO targets (id, host) VALUES (?, ?)", {id, host});
  };
}

// Saves queued while the store thread is busy share one commit: another connection sees none of
// them while they run. A row that fails fails only its own save, reported once. A read queued among
// them runs between groups and sees what the saves before it committed.
TEST(Store, QueuedSavesShareOneCommitAndAFailingRowFailsOnlyItsOwn) {
  TempDir dir;
  auto store = OpenIn(dir);
  ASSERT_TRUE(store);
  ASSERT_TRUE(
      store->RunSync<std::int64_t>(runtime::Context::Background(), InsertTargetRow("taken")));
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(dir.File("NBStore.db").c_str(), &other), SQLITE_OK);
  runtime::EventLoop loop;
  loop.Start();

  // Written on the store thread only; read once every save is answered.
  std::map<std::string, std::int64_t> committed_when_run;
  std::vector<std::future<Result<std::int64_t>>> saves;
  const auto save = [&](const std::string& id) {
    StoreJob<std::int64_t> insert = InsertTargetRow(id);
    saves.push_back(StartSave(loop, *store, [&, id, insert](Db& db) {
      committed_when_run[id] = CommittedTargets(other);
      return insert(db);
    }));
  };
  std::future<Result<std::vector<SqlRow>>> read;

  testing::internal::CaptureStdout();
  {
    Blocker blocker(*store);
    save("a");
    save("taken");
    save("b");
    read = asio::co_spawn(loop.executor(),
                          store->Run<std::vector<SqlRow>>(
                              runtime::Context::Background(),
                              [](Db& db) { return db.Query("SELECT count(*) FROM targets"); }),
                          asio::use_future);
    save("c");
    LogEvent(*store, kLevelInfo, kComponentDatabase, "grouped", "");
    Settle(loop);
  }
  std::vector<Result<std::int64_t>> results;
  for (auto& s : saves) results.push_back(s.get());
  const auto counted = read.get();
  const std::string out = testing::internal::GetCapturedStdout();

  for (int i : {0, 2, 3}) EXPECT_TRUE(results[i] && *results[i] == 1) << i;
  ASSERT_FALSE(results[1]);
  EXPECT_EQ(results[1].error().message(), "UNIQUE constraint failed: targets.id");
  const std::map<std::string, std::int64_t> want = {{"a", 1}, {"taken", 1}, {"b", 1}, {"c", 3}};
  EXPECT_EQ(committed_when_run, want);
  ASSERT_TRUE(counted);
  EXPECT_EQ(Str((*counted)[0][0]), "3");
  EXPECT_EQ(CommittedTargets(other), 4);
  EXPECT_EQ(Events(*store).size(), 1u);
  const auto failed_at = out.find("statement failed: UNIQUE constraint failed");
  EXPECT_NE(failed_at, std::string::npos) << out;
  EXPECT_EQ(out.find("statement failed", failed_at + 1), std::string::npos) << out;
  sqlite3_close(other);
}

// Saves that come one after another, half a millisecond apart as a round's checks end, still
// share commits: a group's jobs all see the same committed count from another connection, so the
// distinct counts are the commits.
TEST(Store, SavesComingInAStreamGatherIntoFewerCommits) {
  TempDir dir;
  auto store = OpenIn(dir);
  ASSERT_TRUE(store);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(dir.File("NBStore.db").c_str(), &other), SQLITE_OK);
  runtime::EventLoop loop;
  loop.Start();

  std::set<std::int64_t> seen;  // store thread only until every save is answered
  const auto insert_seeing = [&](std::string id) -> StoreJob<std::int64_t> {
    return [&, insert = InsertTargetRow(std::move(id))](Db& db) {
      seen.insert(CommittedTargets(other));
      return insert(db);
    };
  };

  constexpr int kStream = 60;
  std::vector<std::future<Result<std::int64_t>>> saves;
  for (int i = 0; i < kStream; ++i) {
    saves.push_back(StartSave(loop, *store, insert_seeing(fmt::format("s{:02d}", i))));
    // A spin, not a sleep: a sleep may take a whole scheduler tick on some systems.
    for (const auto until = std::chrono::steady_clock::now() + 500us;
         std::chrono::steady_clock::now() < until;) {
    }
  }
  for (auto& save : saves) EXPECT_TRUE(save.get());
  EXPECT_LT(seen.size(), static_cast<std::size_t>(kStream) / 3);
  EXPECT_EQ(CommittedTargets(other), kStream);
  sqlite3_close(other);
}

// The disk fills up in the middle of a group: the saves that still fit are stored and answered,
// the others fail as they would on their own, each reported once; after a reopen the stored rows
// are exactly the answered ones.
TEST(Store, FullDiskInTheMiddleOfAGroupFailsOnlyTheSavesThatDoNotFit) {
  TempDir dir;
  auto store = OpenIn(dir);
  ASSERT_TRUE(store);
  // A few pages more than the schema takes, as a full disk would leave.
  ASSERT_TRUE(store->RunSync<std::vector<SqlRow>>(runtime::Context::Background(), [](Db& db) {
    auto pages = db.QueryFirst("PRAGMA page_count");
    if (!pages) return Result<std::vector<SqlRow>>(Fail(pages.error()));
    const auto limit = std::get<std::int64_t>((*pages)[0]) + 4;
    return db.Query("PRAGMA max_page_count = " + std::to_string(limit));
  }));
  runtime::EventLoop loop;
  loop.Start();

  constexpr int kSaves = 40;
  std::vector<std::future<Result<std::int64_t>>> saves;
  testing::internal::CaptureStdout();
  {
    Blocker blocker(*store);
    for (int i = 0; i < kSaves; ++i) {
      saves.push_back(StartSave(loop, *store,
                                InsertTargetRow(fmt::format("t{:02d}", i), std::string(900, 'x'))));
    }
    Settle(loop);
  }
  std::set<std::string> answered_ok;
  int full = 0;
  for (int i = 0; i < kSaves; ++i) {
    auto result = saves[static_cast<std::size_t>(i)].get();
    if (result) {
      answered_ok.insert(fmt::format("t{:02d}", i));
    } else {
      EXPECT_EQ(result.error().message(), "database or disk is full");
      ++full;
    }
  }
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_GT(answered_ok.size(), 0u);
  EXPECT_GT(full, 0);
  std::size_t reports = 0;
  for (auto at = out.find("database or disk is full"); at != std::string::npos;
       at = out.find("database or disk is full", at + 1)) {
    ++reports;
  }
  EXPECT_EQ(reports, static_cast<std::size_t>(full)) << out;

  store->Close(5s);
  store.reset();
  auto reopened = OpenIn(dir);
  ASSERT_TRUE(reopened);
  std::set<std::string> stored;
  for (const auto& row : Rows(*reopened, "SELECT id FROM targets")) stored.insert(Str(row[0]));
  EXPECT_EQ(stored, answered_ok);
}

// The process dies the moment the first saves are answered, while the next group runs: every
// answered save is in the database when it is opened again.
TEST(StoreDeathTest, CrashBetweenGroupsLosesNoAnsweredSave) {
  // On Windows the child of a death test runs the test afresh from its start; it finds the
  // parent's folder in the environment.
  constexpr char kFolderVariable[] = "NIMBORA_STORE_CRASH_TEST_DIR";
  const char* parents = std::getenv(kFolderVariable);
  const auto owned =
      parents != nullptr ? std::make_unique<TempDir>(parents) : std::make_unique<TempDir>();
  const TempDir& dir = *owned;
  shared::testing::ScopedEnv env;
  env.Set(kFolderVariable, dir.path().string());
  const std::string answered_file = dir.File("answered");
  const auto crash = [&] {
    auto store = OpenIn(dir);
    runtime::EventLoop loop;
    loop.Start();
    std::string answered;  // loop thread only
    int count = 0;
    {
      Blocker blocker(*store);
      for (int i = 0; i < 400; ++i) {
        const std::string id = fmt::format("t{:03d}", i);
        asio::co_spawn(
            loop.executor(),
            store->Run<std::int64_t>(runtime::Context::Background(), InsertTargetRow(id), kGrouped),
            [&, id](std::exception_ptr, Result<std::int64_t> saved) {
              if (!saved) return;
              answered += id + "\n";
              if (++count < 10) return;
              std::ofstream(answered_file) << answered;
              std::_Exit(3);  // no destructor, no close, no checkpoint
            });
      }
      Settle(loop);
    }
    std::this_thread::sleep_for(10s);
  };
  EXPECT_EXIT(crash(), testing::ExitedWithCode(3), "");

  std::ifstream file(answered_file);
  std::vector<std::string> answered;
  for (std::string line; std::getline(file, line);) answered.push_back(line);
  ASSERT_EQ(answered.size(), 10u);
  auto reopened = OpenIn(dir);
  ASSERT_TRUE(reopened);
  std::set<std::string> stored;
  for (const auto& row : Rows(*reopened, "SELECT id FROM targets")) stored.insert(Str(row[0]));
  for (const auto& id : answered) EXPECT_TRUE(stored.count(id)) << id << " was answered but lost";
}

TEST(Store, ValuesAreBoundNeverSpliced) {
  TempDir dir;
  auto store = OpenIn(dir);
  ASSERT_TRUE(store);
  const std::string hostile = "x'); DROP TABLE targets; --";
  auto inserted = store->RunSync<std::int64_t>(runtime::Context::Background(), [&](Db& db) {
    return db.Exec("INSERT INTO targets (id, host) VALUES (?, ?)", {hostile, std::string("h")});
  });
  ASSERT_TRUE(inserted);
  EXPECT_EQ(*inserted, 1);
  const auto rows = Rows(*store, "SELECT id FROM targets WHERE id = ?", {hostile});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(Str(rows[0][0]), hostile);

  // A second statement in one call is refused rather than silently dropped.
  auto two = store->RunSync<std::int64_t>(runtime::Context::Background(), [](Db& db) {
    return db.Exec("DELETE FROM targets; DROP TABLE targets");
  });
  ASSERT_FALSE(two);
  EXPECT_EQ(Rows(*store, "SELECT id FROM targets").size(), 1u);
}

}  // namespace
}  // namespace nimbora::engine
