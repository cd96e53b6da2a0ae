#pragma once

// Helpers for tests that need a real store in a temporary folder.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <filesystem>
#include <memory>
#include <string>

#include "internal/engine/store/store.h"
#include "internal/shared/ids.h"

namespace nimbora::engine::storetest {

// A fresh folder for one test, removed with everything in it afterwards.
class TempDir {
 public:
  TempDir()
      : TempDir(std::filesystem::temp_directory_path() / ("nimbora-store-" + shared::GetUUID())) {}
  explicit TempDir(std::filesystem::path path) : path_(std::move(path)) {
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// The five signature headers, in the order the signing sets them, as the collector reads them.
inline constexpr const char* kSignatureHeaders[] = {"X-Probe-Key-ID", "X-Probe-Public-Key",
                                                    "X-Probe-Timestamp", "X-Probe-Request-ID",
                                                    "X-Probe-Signature"};

// Runs a read on the store thread and gives its rows (failing the test on error).
inline std::vector<SqlRow> Rows(Store& store, const std::string& sql,
                                const std::vector<SqlValue>& params = {}) {
  auto rows = store.RunSync<std::vector<SqlRow>>(runtime::Context::Background(),
                                                 [&](Db& db) { return db.Query(sql, params); });
  EXPECT_TRUE(rows) << sql << ": " << rows.error().message();
  return rows ? *rows : std::vector<SqlRow>{};
}

inline std::string Str(const SqlValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* n = std::get_if<std::int64_t>(&v)) return std::to_string(*n);
  if (std::holds_alternative<std::nullptr_t>(v)) return "NULL";
  return "?";
}

// One row of the event log, as the tests compare it.
struct Event {
  std::string level, component, message, metadata;
};

// Every recorded event, oldest first.
inline std::vector<Event> Events(Store& store) {
  std::vector<Event> out;
  for (const auto& row :
       Rows(store, "SELECT level, component, message, metadata FROM agent_logs ORDER BY rowid")) {
    out.push_back({Str(row[0]), Str(row[1]), Str(row[2]), Str(row[3])});
  }
  return out;
}

// Runs a coroutine on the loop and blocks until it ends. The closure that made the coroutine is
// kept alive meanwhile, since a lambda coroutine reads its captures through the closure.
template <typename T>
T RunOn(runtime::EventLoop& loop, std::function<runtime::Task<T>()> body) {
  return asio::co_spawn(loop.executor(), body(), asio::use_future).get();
}

// Opens a store in the folder, failing the test if it cannot.
inline std::shared_ptr<Store> OpenIn(const TempDir& dir, const std::string& name = "NBStore.db") {
  auto store = TryOpenDatabase(dir.File(name));
  EXPECT_TRUE(store) << store.error().message();
  return store ? *store : nullptr;
}

}  // namespace nimbora::engine::storetest
