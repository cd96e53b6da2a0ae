/*
 * Checks the text of a log line, the order and independence of a logger's two destinations, and
 * that lines from concurrent callers stay whole. The format tests call FormatLogLine directly,
 * while the destination tests put a Recorder behind each side of a TextLogger and compare what
 * each one kept. The thread test joins the parts: formatted lines go through one TextLogger into a
 * RotatingWriter, and the file is then read back line by line. The last test expects the process
 * to end, so it runs its statement in a child process.
 */
#include "internal/shared/text_logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/shared/log.h"
#include "internal/shared/rotating_writer.h"

namespace nimbora::shared {
namespace {

namespace fs = std::filesystem;

TEST(FormatLogLineTest, HeaderThenMessageThenOneLineFeed) {
  // regex_match must consume the whole text, so a second line feed or anything before the date
  // fails, as does a source name that kept its folders.
  const std::regex header(
      R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} store\.cpp:42: opened\n$)");
  const auto now = std::chrono::system_clock::now();
  for (const char* source :
       {"/src/internal/engine/store.cpp", "store.cpp", "C:\\src\\engine\\store.cpp"}) {
    EXPECT_TRUE(std::regex_match(FormatLogLine(now, source, 42, "opened"), header)) << source;
    EXPECT_TRUE(std::regex_match(FormatLogLine(now, source, 42, "opened\n"), header)) << source;
  }
  // An empty message still ends its line, and line feeds already there are kept: one is added only
  // when the last character is not one.
  EXPECT_THAT(FormatLogLine(now, "a.cpp", 1, ""), testing::EndsWith("a.cpp:1: \n"));
  EXPECT_THAT(FormatLogLine(now, "a.cpp", 1, "two\n\n"), testing::EndsWith(": two\n\n"));
}

TEST(FormatLogLineTest, MicrosecondsArePaddedToSixDigits) {
  // A whole second plus 45 microseconds makes the fraction exactly 45, printed as 000045. The
  // match starts at the point, so the machine's time zone does not matter.
  const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)) +
                 std::chrono::microseconds(45);
  EXPECT_THAT(FormatLogLine(t, "a.cpp", 7, "m"), testing::HasSubstr(".000045 a.cpp:7: m\n"));
}

struct Recorder {
  std::vector<std::string> lines;
  bool fail = false;
  // The destination holds a pointer to this Recorder, so the Recorder must outlive the logger and
  // stay where it is. `fail` is read on each call, which lets a test break and mend the
  // destination between writes.
  TextLogger::Destination AsDestination() {
    return [this](std::string_view line) -> Result<void> {
      if (fail) return Fail("broken pipe");
      lines.emplace_back(line);
      return {};
    };
  }
};

TEST(TextLoggerTest, ConsoleFirstThenFileAndAFailedConsoleWriteStillReachesTheFile) {
  Recorder console, file;
  TextLogger logger(console.AsDestination(), file.AsDestination());
  logger.Write("one\n");
  console.fail = true;
  logger.Write("two\n");
  console.fail = false;
  logger.Write("three\n");
  EXPECT_THAT(console.lines, testing::ElementsAre("one\n", "three\n"));
  EXPECT_THAT(file.lines, testing::ElementsAre("one\n", "two\n", "three\n"));
}

TEST(TextLoggerTest, WithoutConsoleEveryLineGoesToTheFile) {
  Recorder file;
  TextLogger logger(nullptr, file.AsDestination());
  logger.Write("one\n");
  EXPECT_THAT(file.lines, testing::ElementsAre("one\n"));
}

TEST(TextLoggerTest, LinesFromManyThreadsNeverInterleaveInTheRotatingFile) {
  std::random_device rd;
  const fs::path dir = fs::temp_directory_path() / ("text_logger_test_" + std::to_string(rd()));
  fs::create_directories(dir);
  {
    RotatingWriterOptions options;
    options.filename = (dir / "agent.log").string();
    RotatingWriter writer(std::move(options));
    TextLogger logger(nullptr, [&](std::string_view line) -> Result<void> {
      if (auto written = writer.Write(line); !written) return Fail(written.error());
      return {};
    });
    constexpr int kThreads = 8, kLines = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Letter and length both follow from the thread number, from 50 times 'a' to 141 times
        // 'h', so a line mixed from two threads breaks the pattern or the length check below.
        const std::string message(50 + t * 13, static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i) {
          logger.Write(
              FormatLogLine(std::chrono::system_clock::now(), __FILE__, __LINE__, message));
        }
      });
    }
    for (auto& thread : threads) thread.join();
    writer.WaitForCleanup();

    std::ifstream in(dir / "agent.log");
    // The back-reference accepts only repeats of the first letter.
    const std::regex shape(R"(^\S+ \S+ text_logger_test\.cpp:\d+: ([a-h])\1*$)");
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
      ++count;
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
      // The first ": " is the one after the line number, since the colons of the time are followed
      // by digits. A line of 'c' must leave 50 + 2 * 13 = 76 characters after it.
      EXPECT_EQ(line.size() - line.find(": ") - 2, 50u + (m[1].str()[0] - 'a') * 13u);
    }
    // Only the active file is counted, so this holds only while all 4000 lines, roughly 600 kB,
    // fit without a rotation.
    EXPECT_EQ(count, kThreads * kLines);
  }
  // The writer and the input stream closed with the inner block; Windows can refuse to delete a
  // file that is still open.
  fs::remove_all(dir);
}

TEST(FatalLogLineTest, WritesTheLineAndExitsWithStatusOne) {
  // This style starts the test binary afresh for the child instead of going on from a bare fork,
  // which matters once threads have run in the process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(NB_FATAL("cannot open store: {}", "disk gone"), testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace nimbora::shared
