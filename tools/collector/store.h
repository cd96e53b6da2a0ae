#pragma once

// The collector's records: registered probes with the key each one registered with, the
// request ids already used, and the received metrics. One SQLite file in the state folder.

#include <sqlite3.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/shared/error.h"
#include "tools/collector/body_check.h"

namespace nimbora::collector {

class Statement;

struct ProbeRecord {
  std::string serial;
  std::string key_id;
  bool registered = false;
};

struct StoredBatch {
  int accepted = 0;    // metrics not seen before
  int duplicates = 0;  // metrics whose id had already been received
};

class CollectorStore {
 public:
  static Result<std::unique_ptr<CollectorStore>> Open(const std::string& path);
  ~CollectorStore();
  CollectorStore(const CollectorStore&) = delete;
  CollectorStore& operator=(const CollectorStore&) = delete;

  Result<std::optional<ProbeRecord>> FindProbe(const std::string& serial);
  // Records a call home: the first one pins the serial number to its key. False, and nothing
  // written, when the serial number is pinned to another key.
  Result<bool> SaveCallHome(const std::string& serial, const std::string& key_id,
                            const std::string& public_key, bool registered,
                            const std::string& body);
  // False when the id was used before. Ids whose time is long past the accepted window are
  // forgotten, since their requests are refused as stale anyway.
  Result<bool> RememberRequestID(const std::string& request_id, std::int64_t timestamp,
                                 std::int64_t now_unix);
  // The metrics of one batch, already checked, in one transaction.
  Result<StoredBatch> StoreMetrics(const std::string& serial,
                                   const std::vector<ReceivedMetric>& batch);

 private:
  explicit CollectorStore(sqlite3* db) : db_(db) {}
  Result<void> Exec(const char* sql);
  // The statement of this SQL text, prepared on first use and kept (a failed preparation is
  // reported through the statement's ok() and LastError()).
  Statement Prepare(const char* sql);

  std::mutex mutex_;  // one statement sequence at a time across the server's threads
  sqlite3* db_;
  std::unordered_map<const char*, sqlite3_stmt*> statements_;  // keyed by the literal SQL text
};

}  // namespace nimbora::collector
