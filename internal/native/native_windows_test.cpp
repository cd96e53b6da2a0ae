/*
 * Checks the Windows text, environment and file helpers against the real system, using one sample
 * string held in both encodings. The first test converts that string each way and reads it back
 * through an environment variable. The second uses it in directory and file names, then renames an
 * open log and reads it back.
 */
#include "internal/native/native_windows.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <random>
#include <string>

#include "internal/native/native.h"

namespace nimbora::native {
namespace {

namespace fs = std::filesystem;

// "Données 日本 Ω": a Latin-1 letter, and letters that no single ANSI code page holds together.
constexpr char kText[] =
    "Donn\xC3\xA9"
    "es \xE6\x97\xA5\xE6\x9C\xAC \xCE\xA9";
// Must spell the same text as kText: 12 UTF-16 units here, 18 bytes there.
constexpr wchar_t kWide[] = L"Donn\u00e9es \u65e5\u672c \u03a9";

TEST(NativeText, CrossesIntoWindowsAsUtf16AndBackAsUtf8) {
  EXPECT_EQ(Narrow(kWide), kText);
  auto wide = Widen(kText);
  ASSERT_TRUE(wide);
  EXPECT_EQ(*wide, kWide);
  // E9 opens a three-byte UTF-8 sequence that never continues, so the strict conversion returns 0
  // and Widen gives nullopt.
  EXPECT_FALSE(Widen("caf\xE9")) << "text in a code page is not UTF-8";
  EXPECT_EQ(PathOf(kText).wstring(), kWide);
  EXPECT_EQ(TextOf(fs::path(kWide)), kText);

  ASSERT_TRUE(SetEnvironmentVariableW(L"NIMBORA_NATIVE_TEST", kWide));
  EXPECT_EQ(EnvironmentValue("NIMBORA_NATIVE_TEST"), kText);
  ASSERT_TRUE(SetEnvironmentVariableW(L"NIMBORA_NATIVE_TEST", L""));
  // The API returns 0 for an empty and for a missing variable; only the last error separates them.
  EXPECT_EQ(EnvironmentValue("NIMBORA_NATIVE_TEST"), "");
  ASSERT_TRUE(SetEnvironmentVariableW(L"NIMBORA_NATIVE_TEST", nullptr));
  EXPECT_EQ(EnvironmentValue("NIMBORA_NATIVE_TEST"), std::nullopt);

  EXPECT_EQ(ErrorText({ERROR_ACCESS_DENIED, std::system_category()}),
            SystemMessage(ERROR_ACCESS_DENIED));
}

TEST(NativeFiles, OpenNamesOutsideTheCodePageAndShareThemWithEveryone) {
  const fs::path dir = fs::temp_directory_path() /
                       (std::wstring(kWide) + L" " + std::to_wstring(std::random_device()()));
  fs::create_directories(dir);
  const fs::path file = PathOf(TextOf(dir) + "/" + kText + ".log");
  std::error_code ec;
  std::FILE* appended = OpenFile(file, FileAccess::kAppend, ec);
  ASSERT_NE(appended, nullptr) << ErrorText(ec);
  ASSERT_GE(std::fputs("one\n", appended), 0);
  // Renamed and written to while open: nothing of ours holds the file against others.
  fs::rename(file, dir / L"moved.log", ec);
  EXPECT_FALSE(ec) << ErrorText(ec);
  // The handle follows the file, not its name, so this line lands in moved.log.
  std::fputs("two\n", appended);
  std::fclose(appended);

  std::FILE* read = OpenFile(dir / L"moved.log", FileAccess::kRead, ec);
  ASSERT_NE(read, nullptr) << ErrorText(ec);
  char text[16] = {};
  // Binary mode keeps each newline one byte: 4 + 4 = 8, and the zeroed rest terminates the string.
  EXPECT_EQ(std::fread(text, 1, sizeof text, read), 8u);
  EXPECT_STREQ(text, "one\ntwo\n");
  std::fclose(read);

  EXPECT_EQ(OpenFile(dir / L"missing.log", FileAccess::kRead, ec), nullptr);
  EXPECT_EQ(ec, std::error_code(ERROR_FILE_NOT_FOUND, std::system_category()));
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace nimbora::native
