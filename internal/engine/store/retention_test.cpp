/*
 * Runs the retention cleanups, their worker and the event log against a store opened in a
 * temporary folder. Rows with chosen ages are inserted first, the coroutines then run on an event
 * loop while the test thread waits, and the checks read both the remaining rows and the captured
 * text log. Ages are set through the stored time text, so no test has to wait for rows to grow
 * old.
 */
#include "internal/engine/store/retention.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "internal/engine/store/eventlog.h"
#include "internal/engine/store/store.h"
#include "internal/engine/store/store_records.h"
#include "internal/engine/store/testing/store_test_util.h"

namespace nimbora::engine {
namespace {

using namespace std::chrono_literals;
using namespace nimbora::engine::storetest;
using testing::HasSubstr;
using testing::Not;

// Holds a store and a running event loop, both new for each test.
class Retention : public testing::Test {
 protected:
  void SetUp() override {
    store_ = OpenIn(dir_);
    ASSERT_TRUE(store_);
    loop_.Start();
  }
  // The loop is stopped before the members are destroyed, so no coroutine is still running on it
  // when the store goes.
  void TearDown() override { loop_.Stop(); }

  // Runs a coroutine on the loop and waits for it, capturing the text log meanwhile.
  std::string RunCapturing(runtime::Task<void> task) {
    // GoogleTest allows one stdout capture at a time, so this must not be called while another is
    // open. The wait blocks the calling thread, so it must not be called on the loop either.
    testing::internal::CaptureStdout();
    asio::co_spawn(loop_.executor(), std::move(task), asio::use_future).get();
    return testing::internal::GetCapturedStdout();
  }

  // A store text `age` before now, written in the given zone offset.
  static std::string Ago(std::chrono::nanoseconds age, std::chrono::seconds offset = 0s) {
    // Age moves the moment itself; the offset changes only how that moment is written as clock
    // text.
    Instant t = shared::UTCNow();
    t.time -= age;
    t.offset = offset;
    return shared::FormatStoreTime(t);
  }

  // Inserts by SQL rather than through LogEvent, which would stamp the row with the current time.
  void AddEvent(const std::string& id, const std::string& created_at) {
    Rows(*store_, "INSERT INTO agent_logs (id, level, created_at) VALUES (?, 'info', ?)",
         {id, created_at});
  }
  void AddMetric(const std::string& id, const std::string& timestamp) {
    Rows(*store_, "INSERT INTO metrics (id, timestamp) VALUES (?, ?)", {id, timestamp});
  }
  std::vector<std::string> Ids(const std::string& table) {
    std::vector<std::string> out;
    // A table name cannot be a bound parameter, hence the joined text. Sorting by id gives the
    // checks a fixed order.
    for (const auto& row : Rows(*store_, "SELECT id FROM " + table + " ORDER BY id")) {
      out.push_back(Str(row[0]));
    }
    return out;
  }

  // Members are destroyed in reverse order: the loop, then this handle to the store, then the
  // folder the store was opened in.
  TempDir dir_;
  std::shared_ptr<Store> store_;
  runtime::EventLoop loop_;
};

TEST_F(Retention, PurgesRowsOlderThanADayByTheirText) {
  AddEvent("old", Ago(25h));
  AddEvent("fresh", Ago(23h));
  // One second past the limit is enough, as the cut-off is taken later and the row only grows
  // older.
  AddMetric("old", Ago(24h + 1s));
  AddMetric("fresh", Ago(1h));
  // Written in a zone east of UTC: the moment is 28 hours ago, but its clock text reads 23 hours
  // ago, and the text is what is compared.
  AddMetric("east", Ago(28h, 5h));
  // West of UTC: the moment is 20 hours ago, its text reads 25 hours ago.
  AddMetric("west", Ago(20h, -5h));

  const auto ctx = runtime::Context::Background();
  // The coroutine reaches its captures through the lambda object. That temporary lives until the
  // end of this full expression, and RunCapturing returns only when the coroutine is done, so the
  // captures stay valid throughout.
  const std::string out = RunCapturing([&]() -> runtime::Task<void> {
    co_await CleanupLogs(ctx, *store_);
    co_await CleanupMetrics(ctx, *store_);
  }());
  EXPECT_THAT(Ids("agent_logs"), testing::ElementsAre("fresh"));
  // "old" and "west" are gone, which makes the two deleted metrics in the log line below.
  EXPECT_THAT(Ids("metrics"), testing::ElementsAre("east", "fresh"));
  EXPECT_THAT(out, HasSubstr("[INFO] [log-cleanup] Deleted 1 old log entries"));
  EXPECT_THAT(out, HasSubstr("[INFO] [metric-cleanup] Deleted 2 stale metrics"));

  // Nothing left to purge: no line at all.
  const std::string quiet = RunCapturing([&]() -> runtime::Task<void> {
    co_await CleanupLogs(ctx, *store_);
    co_await CleanupMetrics(ctx, *store_);
  }());
  // The tags of both cleanups end in "cleanup]", so one search covers them.
  EXPECT_THAT(quiet, Not(HasSubstr("cleanup]")));
}

TEST_F(Retention, FailedPurgesWriteTheirErrorLines) {
  AddEvent("old", Ago(25h));
  auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
  // Cancelled before anything is queued, so the delete jobs are not run: both cleanups report the
  // context's error and the old row stays.
  cancel();
  // The init capture gives the lambda its own copy of the structured binding.
  const std::string out = RunCapturing([&, ctx = ctx]() -> runtime::Task<void> {
    co_await CleanupLogs(ctx, *store_);
    co_await CleanupMetrics(ctx, *store_);
  }());
  EXPECT_THAT(out, HasSubstr("[ERROR] [log-cleanup] Failed deleting old logs: context canceled"));
  EXPECT_THAT(out,
              HasSubstr("[ERROR] [metric-cleanup] Failed deleting old metrics: context canceled"));
  EXPECT_THAT(Ids("agent_logs"), testing::ElementsAre("old"));

  // Now the statement itself fails. The context is live, so the error can only come from the
  // database.
  Rows(*store_, "DROP TABLE metrics");
  const std::string dropped = RunCapturing(CleanupMetrics(runtime::Context::Background(), *store_));
  EXPECT_THAT(dropped, HasSubstr("[ERROR] [metric-cleanup] Failed deleting old metrics: no such "
                                 "table: metrics"));
}

TEST_F(Retention, WorkerPurgesFirstAfterOnePeriodAndSaysGoodbye) {
  AddEvent("old", Ago(30h));
  AddMetric("old", Ago(30h));
  constexpr auto kPeriod = 300ms;
  auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());

  testing::internal::CaptureStdout();
  // Taken before the worker is spawned, so the measured time cannot come out shorter than the
  // period the worker waited.
  const auto started = runtime::Clock::now();
  auto worker = asio::co_spawn(loop_.executor(), StartLogCleanupWorker(ctx, *store_, kPeriod),
                               asio::use_future);
  // Wait for the purge, then note when it was seen.
  while (!Ids("metrics").empty() && runtime::Clock::now() - started < 10s) {
    std::this_thread::sleep_for(5ms);
  }
  // Metrics are cleaned after the logs, so an empty metrics table means both deletes of the pass
  // are done.
  const auto purged_after = runtime::Clock::now() - started;
  cancel();
  // Waits for the worker to end, so its closing line is in the capture before it is read.
  worker.get();
  const std::string out = testing::internal::GetCapturedStdout();

  EXPECT_TRUE(Ids("agent_logs").empty());
  EXPECT_TRUE(Ids("metrics").empty());
  EXPECT_GE(purged_after, kPeriod) << "nothing may be purged at start";
  const auto started_at = out.find("[INFO] [log-cleanup] Log cleanup worker started");
  const auto logs_at = out.find("[INFO] [log-cleanup] Deleted 1 old log entries");
  const auto metrics_at = out.find("[INFO] [metric-cleanup] Deleted 1 stale metrics");
  const auto closing_at = out.find("[INFO] [log-cleanup] Log cleanup worker shutting down");
  // A missing line gives npos, the largest value of its type, which could satisfy an order check
  // below; presence is therefore settled first.
  ASSERT_NE(started_at, std::string::npos) << out;
  ASSERT_NE(logs_at, std::string::npos) << out;
  ASSERT_NE(metrics_at, std::string::npos) << out;
  ASSERT_NE(closing_at, std::string::npos) << out;
  EXPECT_LT(started_at, logs_at);
  EXPECT_LT(logs_at, metrics_at);
  EXPECT_LT(metrics_at, closing_at);
}

TEST_F(Retention, WorkerStoppedBeforeItsFirstTickPurgesNothing) {
  AddEvent("old", Ago(30h));
  auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
  testing::internal::CaptureStdout();
  // With a period of an hour no purge can fall due during the test.
  auto worker =
      asio::co_spawn(loop_.executor(), StartLogCleanupWorker(ctx, *store_, 1h), asio::use_future);
  // Gives the worker time to start and reach its first wait before the cancel.
  std::this_thread::sleep_for(20ms);
  cancel();
  // Returns soon only because cancelling ends that wait; otherwise it would block for the full
  // hour.
  worker.get();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("Log cleanup worker started"));
  EXPECT_THAT(out, HasSubstr("Log cleanup worker shutting down"));
  EXPECT_THAT(Ids("agent_logs"), testing::ElementsAre("old"));
}

TEST_F(Retention, EventsAreStoredInCallOrderWithoutWaiting) {
  for (int i = 0; i < 200; ++i) {
    LogEvent(*store_, kLevelInfo, kComponentDatabase, "Added new target",
             "target ID: " + std::to_string(i));
  }
  LogEvent(*store_, kLevelWarn, kComponentDownload, "Retrying target fetch", "");
  // The query queues behind the 201 posted inserts, so it sees them all without an explicit wait.
  // Ordering by rowid shows the order of insertion.
  const auto rows = Rows(*store_,
                         "SELECT level, component, message, metadata FROM agent_logs "
                         "ORDER BY rowid");
  ASSERT_EQ(rows.size(), 201u);
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(Str(rows[static_cast<std::size_t>(i)][3]), "target ID: " + std::to_string(i));
  }
  // Joined so that one comparison covers all four columns; the empty metadata leaves the bar at
  // the end.
  EXPECT_EQ(Str(rows[200][0]) + "|" + Str(rows[200][1]) + "|" + Str(rows[200][2]) + "|" +
                Str(rows[200][3]),
            "warn|download|Retrying target fetch|");
}

}  // namespace
}  // namespace nimbora::engine
