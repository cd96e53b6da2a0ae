/*
 * Runs the record functions against a real store in a temporary directory and checks both the
 * records they return and the raw cells they leave behind. Database work goes through Sync, which
 * hands a job to the store and gives back its Result. Raw checks use Rows with plain SQL, so a
 * mistake shared by the writing and reading converters would still show. The cases cover generated
 * ids and times, timestamp round trips, batch order, probe creation and repair, and target edits.
 */
#include "internal/engine/store/store_records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/engine/store/store.h"
#include "internal/engine/store/testing/store_test_util.h"
#include "internal/shared/ids.h"
#include "internal/shared/testing/regex_testing.h"

namespace nimbora::engine {
namespace {

using namespace std::chrono_literals;
using namespace nimbora::engine::storetest;
using shared::testing::FullyMatches;
using testing::HasSubstr;

// Version 4 UUIDs only: the third group starts with 4 and the fourth with 8, 9, a or b.
constexpr const char* kUUIDPattern =
    "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";

// GoogleTest builds a new fixture object for each test, so no rows carry over from one test to
// another.
class Records : public testing::Test {
 protected:
  void SetUp() override {
    store_ = OpenIn(dir_);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use store_
    // without checking it.
    ASSERT_TRUE(store_);
  }

  // Callers must spell out T, because it cannot be deduced from a lambda passed as a
  // std::function. The jobs capture test locals by reference and the tests read those right
  // afterwards, so the job has to be finished when this returns.
  template <typename T>
  Result<T> Sync(std::function<Result<T>(Db&)> job) {
    return store_->RunSync<T>(runtime::Context::Background(), std::move(job));
  }

  // Declared before store_ so that it is destroyed after it: the fixture lets go of the store
  // before the directory object goes away.
  TempDir dir_;
  std::shared_ptr<Store> store_;
};

// Dereferences the parse result unchecked, so pass only literals that are valid store times.
Instant At(const char* text) { return *shared::ParseStoreTime(text); }

TEST_F(Records, EventInsertReplacesIdAndCreationTime) {
  AgentLog log{"caller-id",        "info", "database",
               "Added new target", "",     At("2001-01-01 00:00:00+00:00")};
  // Taken before the insert as a lower bound. The caller's 2001 time would fall below it if the
  // hook kept that value.
  const auto before = shared::UTCNow();
  ASSERT_TRUE(Sync<void>([&](Db& db) { return InsertAgentLog(db, log); }));
  // The metadata IS NULL column tells an empty text from a missing value, which Str on the
  // metadata cell alone might not show.
  const auto rows = Rows(*store_,
                         "SELECT id, level, component, message, metadata, "
                         "metadata IS NULL, created_at FROM agent_logs");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_THAT(Str(rows[0][0]), FullyMatches(kUUIDPattern));
  EXPECT_EQ(Str(rows[0][0]), log.ID);
  EXPECT_EQ(Str(rows[0][1]) + "/" + Str(rows[0][2]) + "/" + Str(rows[0][3]),
            "info/database/Added new target");
  // An empty metadata text stays an empty text, not a missing value.
  EXPECT_EQ(Str(rows[0][4]), "");
  EXPECT_EQ(Str(rows[0][5]), "0");
  const auto created = shared::ParseStoreTime(Str(rows[0][6]));
  ASSERT_TRUE(created);
  EXPECT_EQ(created->offset, 0s);
  EXPECT_GE(created->time, before.time);
  EXPECT_TRUE(Str(rows[0][6]).ends_with("+00:00"));
}

TEST_F(Records, MetricInsertAssignsIdAndKeepsTheTimestamp) {
  // The unknown-type case stamps local time: its offset must survive the round trip.
  const Instant local = At("2026-07-25 17:33:07.5+05:30");
  // Seven fractional digits here and one in the local stamp check that fractions are neither
  // padded nor cut.
  const Instant utc = At("2026-07-25 12:00:00.1204553+00:00");
  Metric a{"", "t1", "h1", 1, 42, "", "", "ping", "", utc};
  Metric b{"", "", "h2", 0, 0, "Unknown target type", "", "", "", local};
  ASSERT_TRUE(Sync<void>([&](Db& db) -> Result<void> {
    if (auto r = InsertMetric(db, a); !r) return r;
    return InsertMetric(db, b);
  }));
  EXPECT_THAT(a.ID, FullyMatches(kUUIDPattern));
  EXPECT_NE(a.ID, b.ID);
  // The expected order holds both as text and in real time: 17:33:07.5 at +05:30 is 12:03:07.5
  // UTC, after 12:00:00.
  const auto stored = Rows(*store_, "SELECT timestamp FROM metrics ORDER BY timestamp");
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(Str(stored[0][0]), "2026-07-25 12:00:00.1204553+00:00");
  EXPECT_EQ(Str(stored[1][0]), "2026-07-25 17:33:07.5+05:30");

  auto batch = Sync<std::vector<Metric>>([](Db& db) { return SelectMetricBatch(db, 250); });
  ASSERT_TRUE(batch);
  // Compares against the caller's objects, whose ids were filled in by the insert. The empty texts
  // of b must come back empty too.
  EXPECT_THAT(*batch, testing::ElementsAre(a, b));
}

TEST_F(Records, MetricBatchesComeOldestFirstAndAreDeletedByTheirIds) {
  std::vector<Metric> inserted;
  // Inserted out of order on purpose, so insertion order cannot pass for time order. The stamps
  // 12:00:02 and 12:00:02.5 test the text comparison: after the shared "02" it meets '+' against
  // '.', and '+' sorts first, so the whole second correctly precedes the half.
  for (const char* stamp : {"2026-07-25 12:00:03+00:00", "2026-07-25 12:00:01+00:00",
                            "2026-07-25 12:00:02.5+00:00", "2026-07-25 12:00:02+00:00"}) {
    Metric m{"", "t", "h", 1, 1, "", "", "port", "", At(stamp)};
    ASSERT_TRUE(Sync<void>([&](Db& db) { return InsertMetric(db, m); }));
    // Copied after the insert, so the copy holds the generated id that the checks below need.
    inserted.push_back(m);
  }
  auto batch = Sync<std::vector<Metric>>([](Db& db) { return SelectMetricBatch(db, 3); });
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->size(), 3u);
  // By time the inserted indexes run 1 (:01), 3 (:02), 2 (:02.5), 0 (:03). A limit of 3 therefore
  // leaves index 0 as the one surviving row.
  EXPECT_EQ(batch->at(0).ID, inserted[1].ID);
  EXPECT_EQ(batch->at(1).ID, inserted[3].ID);
  EXPECT_EQ(batch->at(2).ID, inserted[2].ID);

  std::vector<std::string> ids;
  for (const auto& m : *batch) ids.push_back(m.ID);
  auto deleted = Sync<std::int64_t>([&](Db& db) { return DeleteMetricsByIDs(db, ids); });
  ASSERT_TRUE(deleted);
  EXPECT_EQ(*deleted, 3);
  auto left = Sync<std::int64_t>([](Db& db) { return CountMetrics(db); });
  ASSERT_TRUE(left);
  EXPECT_EQ(*left, 1);
  EXPECT_EQ(Str(Rows(*store_, "SELECT id FROM metrics")[0][0]), inserted[0].ID);
}

TEST_F(Records, ProbeRowIsCreatedOnceByTheHookAndThenRead) {
  // Capturing surrounds only the first lookup, since a miss is expected to print its message as
  // well as return it.
  testing::internal::CaptureStdout();
  auto none = Sync<Probe>([](Db& db) { return FirstProbe(db); });
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), ErrorKind::kNotFound);
  EXPECT_EQ(none.error().message(), "record not found");
  EXPECT_THAT(out, HasSubstr("record not found"));

  auto created = Sync<Probe>([](Db& db) { return ReadOrCreateProbe(db); });
  ASSERT_TRUE(created);
  EXPECT_THAT(created->ID, FullyMatches(kUUIDPattern));
  // The class leaves out I, O, Z, 0 and 1.
  EXPECT_THAT(created->SerialNo, FullyMatches("[A-HJ-NP-Y2-9]{10}"));
  EXPECT_FALSE(created->IsRegistered);
  const auto raw =
      Rows(*store_, "SELECT serial_no, is_registered, typeof(is_registered) FROM probes");
  ASSERT_EQ(raw.size(), 1u);
  EXPECT_EQ(Str(raw[0][0]), created->SerialNo);
  EXPECT_EQ(Str(raw[0][1]), "0");
  // Checks the storage class too, because the text "0" would look the same in the line above.
  EXPECT_EQ(Str(raw[0][2]), "integer");

  auto again = Sync<Probe>([](Db& db) { return ReadOrCreateProbe(db); });
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ID, created->ID);
  EXPECT_EQ(again->SerialNo, created->SerialNo);
  // The first value came from memory and this one from the table, so equality also proves that the
  // time survives its text form.
  EXPECT_EQ(again->CreatedAt, created->CreatedAt);
}

TEST_F(Records, ProbeUpdateWritesTheStoredColumnsAndAVanishedRowCanBePutBack) {
  auto probe = Sync<Probe>([](Db& db) { return ReadOrCreateProbe(db); });
  ASSERT_TRUE(probe);
  probe->IsRegistered = true;
  // Hostname has no column in probes; the last check of this test expects it to come back empty.
  probe->Hostname = "not stored";
  auto updated = Sync<std::int64_t>([&](Db& db) { return UpdateProbe(db, *probe); });
  ASSERT_TRUE(updated);
  EXPECT_EQ(*updated, 1);
  EXPECT_EQ(Str(Rows(*store_, "SELECT is_registered FROM probes")[0][0]), "1");

  // Rows serves here to run a statement; a DELETE yields no result rows.
  ASSERT_TRUE(Rows(*store_, "DELETE FROM probes").empty());
  auto gone = Sync<std::int64_t>([&](Db& db) { return UpdateProbe(db, *probe); });
  ASSERT_TRUE(gone);
  // Updating a missing row succeeds with 0, which is the signal for putting the row back.
  EXPECT_EQ(*gone, 0);
  ASSERT_TRUE(Sync<void>([&](Db& db) { return InsertProbeAsIs(db, *probe); }));
  auto back = Sync<Probe>([](Db& db) { return FirstProbe(db); });
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ID, probe->ID);
  EXPECT_EQ(back->SerialNo, probe->SerialNo);
  EXPECT_TRUE(back->IsRegistered);
  EXPECT_EQ(back->CreatedAt, probe->CreatedAt);
  EXPECT_EQ(back->Hostname, "");
}

TEST_F(Records, TargetsAreInsertedUpdatedLookedUpAndDeletedById) {
  const Target a{"id-1", "http", "https://example.org/", "", ""};
  const Target b{"id-2", "dns", "127.0.0.53", "", "example.org"};
  ASSERT_TRUE(Sync<void>([&](Db& db) -> Result<void> {
    if (auto r = InsertTarget(db, a); !r) return r;
    return InsertTarget(db, b);
  }));
  auto all = Sync<std::vector<Target>>([](Db& db) { return SelectTargets(db); });
  ASSERT_TRUE(all);
  // Unordered, because SelectTargets asks for no particular order.
  EXPECT_THAT(*all, testing::UnorderedElementsAre(a, b));

  Target changed = b;
  changed.Type = "port";
  changed.Port = "53";
  auto updated = Sync<std::int64_t>([&](Db& db) { return UpdateTarget(db, changed); });
  ASSERT_TRUE(updated);
  EXPECT_EQ(*updated, 1);
  auto found = Sync<Target>([](Db& db) { return SelectTargetByID(db, "id-2"); });
  ASSERT_TRUE(found);
  // Comparing the whole record also shows that the host and fqdn written again by the update are
  // intact.
  EXPECT_EQ(*found, changed);

  // Ids compare exactly: no case folding, no pattern matching.
  for (const char* other : {"ID-2", "id-%", ""}) {
    auto missing = Sync<Target>([&](Db& db) { return SelectTargetByID(db, other); });
    ASSERT_FALSE(missing) << other;
    EXPECT_EQ(missing.error().kind(), ErrorKind::kNotFound);
  }

  auto deleted = Sync<std::int64_t>([](Db& db) { return DeleteTarget(db, "id-1"); });
  ASSERT_TRUE(deleted);
  EXPECT_EQ(*deleted, 1);
  all = Sync<std::vector<Target>>([](Db& db) { return SelectTargets(db); });
  ASSERT_TRUE(all);
  // Only the edited target is left, so the delete touched nothing but its own id.
  EXPECT_THAT(*all, testing::ElementsAre(changed));
}

}  // namespace
}  // namespace nimbora::engine
