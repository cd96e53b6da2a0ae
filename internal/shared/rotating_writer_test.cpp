/*
 * Drives the rotating log writer against real files in a temporary folder, with a clock that moves
 * only when a test moves it, so backup names can be predicted exactly. The tests cover the name
 * format and its parser, the size limits at the first and later writes, pruning by count and age,
 * compression, and recovery after failures. Clean-up runs on the writer's own thread, so a test
 * calls WaitForCleanup before it looks at backups; a writer destroyed earlier may drop a pass that
 * is still pending.
 */
#include "internal/shared/rotating_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace nimbora::shared {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;
using namespace std::chrono_literals;

// 2026-07-25T12:03:07.120Z
const Clock::time_point kStart =
    Clock::time_point(std::chrono::sys_days(std::chrono::year{2026} / 7 / 25).time_since_epoch()) +
    12h + 3min + 7s + 120ms;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFile(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// gzread returns 0 at the end and a negative number on an error; both end the loop, so a damaged
// file shows up as text that is too short.
std::string Gunzip(const fs::path& path) {
  gzFile in = gzopen(path.string().c_str(), "rb");
  if (in == nullptr) return "<cannot open>";
  std::string out;
  char buf[4096];
  int n = 0;
  while ((n = gzread(in, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  gzclose(in);
  return out;
}

// Folder iteration has no fixed order; the set sorts the names, and with these timestamps name
// order is time order.
std::set<std::string> Listing(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

class RotatingWriterTest : public testing::Test {
 protected:
  // The random suffix keeps test processes that run side by side out of each other's folders.
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("rotating_writer_test_" + std::to_string(rd()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The clock stands at kStart plus `seconds_`, moved on only by the test.
  RotatingWriterOptions Options(std::int64_t max_size = 1000) {
    RotatingWriterOptions options;
    options.filename = (dir_ / "agent.log").string();
    options.max_size = max_size;
    // Captures the fixture, which outlives the writers because each of them is local to a test
    // body.
    options.now = [this] { return kStart + std::chrono::seconds(seconds_.load()); };
    return options;
  }

  // A backup name at `age` before kStart.
  std::string BackupAt(Clock::duration age, const std::string& suffix = "") {
    // A negative age gives a time after kStart, which is how tests name backups made once the
    // clock has moved on.
    return fs::path(BackupName((dir_ / "agent.log").string(), kStart - age)).filename().string() +
           suffix;
  }

  fs::path dir_;
  // Atomic because the writer's clean-up thread reads the clock while the test may be advancing
  // it.
  std::atomic<int> seconds_{0};
};

TEST(BackupNameTest, UsesUtcMillisecondsBetweenStemAndExtension) {
  // The folder is joined with the platform's separator.
  EXPECT_EQ(BackupName("/var/lib/Nimbora/logs/agent.log", kStart),
            (fs::path("/var/lib/Nimbora/logs") / "agent-2026-07-25T12-03-07.120.log").string());
  // A name without a folder stays bare, and 120 ms + 5 ms shows up as .125.
  EXPECT_EQ(BackupName("agent.log", kStart + 5ms), "agent-2026-07-25T12-03-07.125.log");
}

// Clean-up deletes whatever this parser accepts once it is surplus or too old, so the refusals
// matter as much as the matches.
TEST(BackupTimeTest, AcceptsOnlyValidTimestampsInTheExactShape) {
  struct Case {
    const char* name;
    bool is_backup;
  };
  const Case cases[] = {
      {"agent-2026-07-25T12-03-07.120.log", true},
      {"agent-2026-07-25T12-03-07.120.log.gz", true},
      {"agent-2024-02-29T23-59-59.999.log", true},   // leap day
      {"agent-2025-02-29T00-00-00.000.log", false},  // no such day
      {"agent-2026-13-01T00-00-00.000.log", false},
      {"agent-2026-07-25T24-00-00.000.log", false},
      {"agent-2026-07-25T12-60-00.000.log", false},
      {"agent-2026-07-25T12-03-07.log", false},  // milliseconds missing
      {"agent-2026-07-25T12-03-07.1200.log", false},
      {"agent-2026-07-25T1-03-07.120.log", false},
      {"agent-2026-07-25T12-03-07.120.log.gz.gz", false},
      {"agent-2026-07-25T12-03-07.120.txt", false},
      {"agent-2026-07-25T12-03-07.120.gz", false},
      {"agentx-2026-07-25T12-03-07.120.log", false},
      {"other-2026-07-25T12-03-07.120.log", false},
      {"agent-old.log", false},
      {"agent.log", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BackupTime(c.name, "agent", ".log").has_value(), c.is_backup) << c.name;
  }
  // The parsed value must be the very instant, not merely some valid time; kStart falls on a whole
  // millisecond, so nothing is lost on the way through the name.
  EXPECT_EQ(BackupTime("agent-2026-07-25T12-03-07.120.log.gz", "agent", ".log"), kStart);
}

TEST_F(RotatingWriterTest, FirstWriteRotatesWhenExistingFilePlusWriteReachesMaximum) {
  struct Case {
    std::size_t existing;
    std::size_t write;
    bool rotates;
  };
  // 700 + 300 reaches the limit of 1000 and rotates, 699 + 300 = 999 is appended. In the last case
  // an empty file is moved aside, because 0 + 1000 reaches the limit too.
  for (const Case c : {Case{700, 300, true}, Case{699, 300, false}, Case{0, 1000, true}}) {
    SCOPED_TRACE(testing::Message() << c.existing << "+" << c.write);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const std::string old_text(c.existing, 'o');
    const std::string line(c.write, 'n');
    WriteFile(dir_ / "agent.log", old_text);
    {
      RotatingWriter writer(Options());
      ASSERT_EQ(writer.Write(line).value(), c.write);
      // Must come before the writer goes out of scope, or the backup might still be uncompressed
      // when it is looked for below.
      writer.WaitForCleanup();
    }
    if (c.rotates) {
      EXPECT_EQ(ReadFile(dir_ / "agent.log"), line);
      // The clock has not moved, so the backup bears kStart itself.
      const fs::path backup = dir_ / BackupAt(-0s, ".gz");
      ASSERT_TRUE(fs::exists(backup)) << testing::PrintToString(Listing(dir_));
      EXPECT_EQ(Gunzip(backup), old_text);
      EXPECT_EQ(Listing(dir_).size(), 2u);
    } else {
      EXPECT_EQ(ReadFile(dir_ / "agent.log"), old_text + line);
      EXPECT_EQ(Listing(dir_).size(), 1u);
    }
  }
}

// Once the file is open the limit may be reached but not passed: 60 + 40 = 100 stays, and the next
// byte would make 101. The check at the first write is stricter and rotates at equality.
TEST_F(RotatingWriterTest, LaterWriteRotatesOnlyWhenItWouldExceedMaximum) {
  RotatingWriter writer(Options(100));
  ASSERT_TRUE(writer.Write(std::string(60, 'a')));
  ASSERT_TRUE(writer.Write(std::string(40, 'b')));  // exactly full: no rotation
  EXPECT_EQ(Listing(dir_).size(), 1u);
  ASSERT_TRUE(writer.Write("c"));
  writer.WaitForCleanup();
  EXPECT_EQ(ReadFile(dir_ / "agent.log"), "c");
  EXPECT_EQ(Listing(dir_).size(), 2u);
}

TEST_F(RotatingWriterTest, RefusesASingleWriteLongerThanTheMaximum) {
  RotatingWriter writer(Options(1000));
  auto refused = writer.Write(std::string(1001, 'x'));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "write length 1001 exceeds maximum file size 1000");
  // The length is checked before the file is opened, so a refused write leaves no trace on disk.
  EXPECT_FALSE(fs::exists(dir_ / "agent.log"));
  // A missing file is simply created, without the first-write comparison, so a write of exactly
  // the maximum fits.
  ASSERT_TRUE(writer.Write(std::string(1000, 'x')));
  EXPECT_EQ(fs::file_size(dir_ / "agent.log"), 1000u);
}

// Eight rounds make seven rotations, since the first round starts with no file. Rounds 0 to 6 end
// up in backups and round 7 stays in the active file; of the seven backups the five newest remain,
// rounds 2 to 6.
TEST_F(RotatingWriterTest, KeepsTheFiveNewestBackupsCompressedAfterSevenRotations) {
  RotatingWriter writer(Options(14));
  std::vector<std::string> lines;
  for (int i = 0; i < 8; ++i) {
    // Gives each rotation a backup name of its own.
    ++seconds_;
    // Two 7-byte lines fill the file; the next one rotates it.
    lines.push_back("line " + std::to_string(i) + "\n");
    ASSERT_TRUE(writer.Write(lines.back()));
    ASSERT_TRUE(writer.Write(lines.back()));
  }
  writer.WaitForCleanup();

  std::vector<std::string> backups;
  for (const auto& name : Listing(dir_)) {
    if (name != "agent.log") backups.push_back(name);
  }
  ASSERT_EQ(backups.size(), 5u) << testing::PrintToString(backups);
  for (const auto& name : backups) EXPECT_THAT(name, testing::EndsWith(".log.gz"));
  // Listing order is name order, which is time order: the oldest two (lines 0 and 1) are gone.
  for (std::size_t i = 0; i < backups.size(); ++i) {
    // Index 0 is the oldest survivor, from round 2, hence the offset. Each text occurs twice
    // because each round writes its line twice.
    EXPECT_EQ(Gunzip(dir_ / backups[i]), lines[i + 2] + lines[i + 2]) << backups[i];
  }
  EXPECT_EQ(ReadFile(dir_ / "agent.log"), lines[7] + lines[7]);
}

// Seven files carry six distinct times. The five newest, 1h to 5h, are kept and 6h is deleted. The
// plain copies at 1h and 5h are compressed, the first of them over its existing twin.
TEST_F(RotatingWriterTest, CleanupPrunesByDistinctNameAndAgeAndLeavesOtherFilesAlone) {
  // Newest first; the newest has both a plain and a compressed copy, which count once.
  const std::vector<std::string> backups = {
      BackupAt(1h),        BackupAt(1h, ".gz"), BackupAt(2h, ".gz"), BackupAt(3h, ".gz"),
      BackupAt(4h, ".gz"), BackupAt(5h),        BackupAt(6h, ".gz")};
  for (const auto& name : backups) WriteFile(dir_ / name, "x");
  // Each of these misses the backup pattern in one way: no timestamp, a day that does not exist,
  // another stem, and another extension without a timestamp.
  const std::vector<std::string> strangers = {"agent-old.log", "agent-2025-02-29T00-00-00.000.log",
                                              "other-2026-07-25T12-03-07.120.log", "agent.txt"};
  for (const auto& name : strangers) WriteFile(dir_ / name, "keep");

  RotatingWriter writer(Options());
  ASSERT_TRUE(writer.Write("first\n"));  // opening the file asks for a clean-up pass
  writer.WaitForCleanup();

  std::set<std::string> expected(strangers.begin(), strangers.end());
  expected.insert({"agent.log", BackupAt(1h, ".gz"), BackupAt(2h, ".gz"), BackupAt(3h, ".gz"),
                   BackupAt(4h, ".gz"), BackupAt(5h, ".gz")});
  EXPECT_EQ(Listing(dir_), expected);
  EXPECT_EQ(Gunzip(dir_ / BackupAt(1h, ".gz")), "x");
  for (const auto& name : strangers) EXPECT_EQ(ReadFile(dir_ / name), "keep");
}

// Three backups are well under the count limit, so only the default age of 30 days can remove any:
// those of 31 and 40 days go, compressed or not, and the one of 29 days stays.
TEST_F(RotatingWriterTest, CleanupRemovesBackupsOlderThanMaxAgeEvenWhenFewerThanFive) {
  const auto day = 24h;
  WriteFile(dir_ / BackupAt(31 * day, ".gz"), "old");
  WriteFile(dir_ / BackupAt(40 * day), "older");
  WriteFile(dir_ / BackupAt(29 * day, ".gz"), "young");
  WriteFile(dir_ / "agent-old.log", "keep");

  RotatingWriter writer(Options());
  ASSERT_TRUE(writer.Write("first\n"));
  writer.WaitForCleanup();

  EXPECT_EQ(Listing(dir_),
            (std::set<std::string>{"agent.log", "agent-old.log", BackupAt(29 * day, ".gz")}));
}

TEST_F(RotatingWriterTest, FailedCompressionKeepsTheBackupAndRemovesThePartialFile) {
  const std::string backup = BackupAt(1h);
  WriteFile(dir_ / backup, "content");
  auto options = Options();
  // Leaves output behind and then fails, as a full disk would, so the pass has a partial ".gz" to
  // remove.
  options.compress = [](const std::string&, const std::string& dst) -> Result<void> {
    std::ofstream(dst, std::ios::binary) << "partial";
    return Fail("disk full");
  };
  RotatingWriter writer(std::move(options));
  ASSERT_TRUE(writer.Write("first\n"));
  writer.WaitForCleanup();

  // The backup keeps its plain name, so a later pass can find it and try to compress it again.
  EXPECT_EQ(Listing(dir_), (std::set<std::string>{"agent.log", backup}));
  EXPECT_EQ(ReadFile(dir_ / backup), "content");
}

TEST_F(RotatingWriterTest, WriteFailuresAreReportedAndTheNextWriteTriesAgain) {
  // The file's folder cannot be made: a plain file sits where it should be.
  {
    WriteFile(dir_ / "blocker", "");
    RotatingWriterOptions options = Options();
    options.filename = (dir_ / "blocker" / "logs" / "agent.log").string();
    RotatingWriter writer(std::move(options));
    auto failed = writer.Write("line\n");
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error().message(),
                testing::StartsWith("can't make directories for new logfile: "));
    // With the plain file gone, a folder of that name can be made. The failed write left no file
    // open, so the next one goes through the whole opening again.
    fs::remove(dir_ / "blocker");
    ASSERT_TRUE(writer.Write("line\n"));
    EXPECT_EQ(ReadFile(dir_ / "blocker" / "logs" / "agent.log"), "line\n");
    writer.WaitForCleanup();
  }
  // The backup name is taken by a folder, so the full file cannot be moved aside: the lines go
  // on into it, and the rotation is tried again a second later.
  for (const bool opened_before : {false, true}) {
    // Both ways into a failed rotation are covered: with no stream open, where the file has to be
    // reopened for appending, and with one open, which simply stays in use.
    SCOPED_TRACE(opened_before ? "rotating an open file" : "rotating at the first write");
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Either way the file holds 999 bytes before "ab": 999 from the start, or 990 + 9, which is
    // still below 1000 and so opens without rotating.
    WriteFile(dir_ / "agent.log", std::string(opened_before ? 990 : 999, 'o'));
    RotatingWriter writer(Options());
    if (opened_before) {
      ASSERT_TRUE(writer.Write("123456789"));
    }
    // Takes the very name that a rotation at the present clock would use. The second round starts
    // with the clock already at 1, so the name follows seconds_.
    fs::create_directories(dir_ / BackupAt(-std::chrono::seconds(seconds_.load())));
    ASSERT_TRUE(writer.Write("ab"));
    // The clock stands still, so no new rotation is tried and this line is appended as well: 999 +
    // 2 + 2 = 1003 bytes.
    ASSERT_TRUE(writer.Write("cd"));
    EXPECT_EQ(ReadFile(dir_ / "agent.log").size(), 1003u);
    ++seconds_;  // a free backup name, and a second later
    ASSERT_TRUE(writer.Write("ef"));
    EXPECT_EQ(ReadFile(dir_ / "agent.log"), "ef");
    writer.WaitForCleanup();
    const std::string backup =
        Gunzip(dir_ / BackupAt(-std::chrono::seconds(seconds_.load()), ".gz"));
    ASSERT_EQ(backup.size(), 1003u);
    // The first 999 bytes were there before the failure; the two lines written during it follow in
    // order, so nothing was lost or reordered.
    EXPECT_EQ(backup.substr(999), "abcd");
  }
  // The file's size cannot be read.
  {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // The link points to itself, so looking up its status fails with an error other than "not
    // found", and the writer reports that instead of creating a file.
    fs::create_symlink("agent.log", dir_ / "agent.log");  // a loop
    RotatingWriter writer(Options());
    auto failed = writer.Write("ab");
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error().message(), testing::StartsWith("error getting log file info: "));
    writer.WaitForCleanup();
  }
}

// A verb's process, or a refused second agent, writes into the file the running agent writes
// to: neither may overwrite the other's lines, whoever made the file.
TEST_F(RotatingWriterTest, TwoWritersOfOneFileBothAppend) {
  RotatingWriter first(Options());
  RotatingWriter second(Options());
  ASSERT_TRUE(first.Write("first 1\n"));
  ASSERT_TRUE(second.Write("second\n"));
  // The first writer opened the file before the second wrote to it. Its stream appends, so this
  // line lands after "second" and not at the position where its own last write ended.
  ASSERT_TRUE(first.Write("first 2\n"));
  EXPECT_EQ(ReadFile(dir_ / "agent.log"), "first 1\nsecond\nfirst 2\n");
  first.WaitForCleanup();
  second.WaitForCleanup();
}

TEST(GzipFileTest, FailsForAMissingSource) {
  const fs::path dir = fs::temp_directory_path();
  auto failed = GzipFile((dir / "no-such-file-for-gzip-test").string(),
                         (dir / "no-such-file-for-gzip-test.gz").string());
  ASSERT_FALSE(failed);
  // The source is opened before the destination, so this failure must not leave an empty ".gz"
  // behind.
  EXPECT_FALSE(fs::exists(dir / "no-such-file-for-gzip-test.gz"));
}

}  // namespace
}  // namespace nimbora::shared
