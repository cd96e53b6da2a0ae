#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>

#include "internal/native/native.h"
#include "internal/shared/rotating_writer.h"

namespace nimbora::shared {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string Contents(const fs::path& path) {
  std::error_code ec;
  std::FILE* file = native::OpenFile(path, native::FileAccess::kRead, ec);
  if (file == nullptr) return "<" + native::ErrorText(ec) + ">";
  std::string text;
  char buffer[256];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, n);
  std::fclose(file);
  return text;
}

HANDLE Hold(const fs::path& path, DWORD sharing) {
  return CreateFileW(path.c_str(), GENERIC_READ, sharing, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

// In a folder whose name no ANSI code page holds, so that every crossing of a path shows.
TEST(RotatingWriterOnWindows, NoLineIsLostToAReaderOfTheLog) {
  const fs::path dir =
      fs::temp_directory_path() / (L"journal été 日本 " + std::to_wstring(std::random_device()()));
  fs::create_directories(dir);
  const fs::path active = dir / L"agent.log";
  std::atomic<int> seconds{0};
  RotatingWriterOptions options;
  options.filename = native::TextOf(active);
  options.max_size = 100;
  options.now = [&] { return std::chrono::system_clock::time_point() + seconds.load() * 1s; };
  // Backups stay as they are, to be read back.
  options.compress = [](const std::string&, const std::string&) -> Result<void> {
    return Fail("not compressed here");
  };
  const auto backup_at = [&](int second) {
    return native::PathOf(
        BackupName(options.filename, options.now() + (second - seconds.load()) * 1s));
  };
  {
    RotatingWriter writer(options);
    ASSERT_TRUE(writer.Write(std::string(60, 'a')));

    // A reader that lets others delete, as a careful viewer opens a log: rotation goes ahead.
    HANDLE tail = Hold(active, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    ASSERT_NE(tail, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(writer.Write(std::string(60, 'b')));
    CloseHandle(tail);
    EXPECT_EQ(Contents(active), std::string(60, 'b'));
    EXPECT_EQ(Contents(backup_at(0)), std::string(60, 'a'));

    // One that does not: the lines go on into the active file, and the rotation comes once it
    // has let go and a second has passed.
    ++seconds;
    HANDLE held = Hold(active, FILE_SHARE_READ | FILE_SHARE_WRITE);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(writer.Write(std::string(60, 'c')));
    EXPECT_EQ(Contents(active), std::string(60, 'b') + std::string(60, 'c'));
    CloseHandle(held);
    ++seconds;
    ASSERT_TRUE(writer.Write(std::string(60, 'd')));
    EXPECT_EQ(Contents(active), std::string(60, 'd'));
    EXPECT_EQ(Contents(backup_at(2)), std::string(60, 'b') + std::string(60, 'c'));
    writer.WaitForCleanup();
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace nimbora::shared
