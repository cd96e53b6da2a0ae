#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "internal/shared/error.h"

namespace nimbora::shared {

struct RotatingWriterOptions {
  std::string filename;  // the active file, e.g. ".../logs/agent.log"
  std::int64_t max_size = 20 * 1024 * 1024;
  int max_backups = 5;
  std::chrono::system_clock::duration max_age = std::chrono::hours(30 * 24);
  // Time source for backup names and the age limit; the system clock when empty.
  std::function<std::chrono::system_clock::time_point()> now;
  // Writes the gzip form of src to dst; GzipFile when empty.
  std::function<Result<void>(const std::string& src, const std::string& dst)> compress;
};

// A log file that is moved aside to a time-stamped backup before it would outgrow max_size. A
// background thread, started by the first clean-up request, prunes and compresses the backups.
class RotatingWriter {
 public:
  explicit RotatingWriter(RotatingWriterOptions options);
  ~RotatingWriter();
  RotatingWriter(const RotatingWriter&) = delete;
  RotatingWriter& operator=(const RotatingWriter&) = delete;

  // Writes all of `data` to the active file, rotating first when it would not fit. A rotation
  // that fails leaves the data in the active file, past its size, and is tried again a second
  // later. Safe from any thread; a failed write loses that data only, and the next write tries
  // again.
  [[nodiscard]] Result<std::size_t> Write(std::string_view data);

  // Blocks until no clean-up pass is pending or running. For tests.
  void WaitForCleanup();

 private:
  struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };

  Result<void> openExistingOrNew(std::size_t write_len);
  Result<void> openNew();
  Result<void> rotate();
  bool RotationDue() const;
  std::chrono::system_clock::time_point now() const;
  void requestCleanup();
  void cleanupLoop();
  void cleanupPass();

  const RotatingWriterOptions options_;

  std::mutex mu_;  // guards the active file and its size
  std::unique_ptr<std::FILE, FileCloser> file_;
  std::int64_t size_ = 0;
  // When the last rotation failed and the lines went on into the active file; none while the
  // last one succeeded.
  std::optional<std::chrono::system_clock::time_point> failed_rotation_at_;

  // A one-slot queue of clean-up requests: a request made while one is pending is dropped.
  std::mutex cleanup_mu_;
  std::condition_variable cleanup_cv_;
  bool cleanup_pending_ = false;
  bool cleanup_running_ = false;
  bool stopping_ = false;
  std::thread cleanup_thread_;
};

// Writes the gzip form (default level) of src to dst, replacing dst.
[[nodiscard]] Result<void> GzipFile(const std::string& src, const std::string& dst);

// "<dir>/agent-2026-07-25T12-03-07.120.log" for "<dir>/agent.log" rotated at that UTC time.
std::string BackupName(const std::string& filename, std::chrono::system_clock::time_point t);

// The time in a backup's file name (no folder), when the name is "<stem>-<timestamp><ext>" or
// that with ".gz" appended, and the timestamp is a valid one. `stem` and `ext` come from the
// active file's name ("agent", ".log").
std::optional<std::chrono::system_clock::time_point> BackupTime(std::string_view name,
                                                                std::string_view stem,
                                                                std::string_view ext);

}  // namespace nimbora::shared
