/*
 * Runs the collector's SQL over one SQLite connection shared by the server's threads. Each
 * operation on the records takes mutex_, borrows cached statements through Prepare, binds and
 * steps them, and reads the outcome. Prepare and Exec take no lock themselves, so their callers
 * must hold it; Open needs none because no other thread has the store yet. The lock also covers
 * sqlite3_changes and sqlite3_errmsg, which describe the connection's latest call and could
 * otherwise report another thread's.
 */
#include "tools/collector/store.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>

namespace nimbora::collector {

// A cached statement borrowed for one use: handed back reset and without bindings, so that no
// bound text outlives the call that bound it.
class Statement {
 public:
  // Does not own the handle: the store's cache does, and finalizes it. A null stmt marks a failed
  // preparation, to be checked with ok() before binding.
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  ~Statement() {
    if (stmt_ == nullptr) return;
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  // A copy would reset the shared handle a second time, perhaps in the middle of its use. Prepare
  // can still return one by value because it builds it directly in the return statement.
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return stmt_ != nullptr; }
  sqlite3_stmt* get() const { return stmt_; }
  // The text must outlive the statement's step: SQLite keeps a pointer to it, not a copy.
  void Bind(int i, const std::string& v) {
    sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
  }
  void Bind(int i, std::int64_t v) { sqlite3_bind_int64(stmt_, i, v); }
  void Bind(int i, const ReceivedMetric::Number& number) {
    // Binds a real or an integer as it arrived, so a whole number does not pass through double and
    // lose digits.
    if (const auto* real = std::get_if<double>(&number)) {
      sqlite3_bind_double(stmt_, i, *real);
    } else {
      sqlite3_bind_int64(stmt_, i, std::get<std::int64_t>(number));
    }
  }
  int Step() { return sqlite3_step(stmt_); }
  Error LastError() const { return Error(sqlite3_errmsg(db_)); }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

namespace {

// Whole seconds in UTC: flooring drops the fraction that %S would otherwise print. The fixed width
// makes text order equal time order.
std::string NowText() {
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z",
                     std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
}

// Run on every Open, so each statement must be harmless on an existing database. With
// synchronous=OFF a power loss can cost recent writes, in exchange for speed; busy_timeout waits
// up to 5 seconds for another connection's lock before failing.
constexpr const char* kSchema = R"sql(
PRAGMA journal_mode=WAL;
PRAGMA synchronous=OFF;
PRAGMA busy_timeout=5000;
CREATE TABLE IF NOT EXISTS probes (
  serial TEXT PRIMARY KEY,
  key_id TEXT NOT NULL,
  public_key TEXT NOT NULL,
  registered INTEGER NOT NULL,
  first_seen TEXT NOT NULL,
  last_seen TEXT NOT NULL,
  call_homes INTEGER NOT NULL DEFAULT 0,
  last_call_home TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS seen_requests (
  request_id TEXT PRIMARY KEY,
  timestamp INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS seen_requests_timestamp ON seen_requests(timestamp);
CREATE TABLE IF NOT EXISTS metrics (
  id TEXT PRIMARY KEY,
  serial TEXT NOT NULL,
  target_id TEXT NOT NULL,
  host TEXT NOT NULL,
  status NUMERIC NOT NULL,
  rtt NUMERIC NOT NULL,
  error_msg TEXT NOT NULL,
  error_code TEXT NOT NULL,
  target_type TEXT NOT NULL,
  location TEXT NOT NULL,
  timestamp TEXT NOT NULL,
  received_at TEXT NOT NULL,
  times_received INTEGER NOT NULL DEFAULT 1
);
)sql";

}  // namespace

Result<std::unique_ptr<CollectorStore>> CollectorStore::Open(const std::string& path) {
  sqlite3* db = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  // Wrapped before rc is checked because SQLite usually hands out a handle even when opening
  // fails, and it has to be closed. Closing a null handle does nothing.
  std::unique_ptr<CollectorStore> store(new CollectorStore(db));
  if (rc != SQLITE_OK) {
    return Fail(fmt::format("open {}: {}", path, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
  }
  if (auto schema = store->Exec(kSchema); !schema) {
    return Fail(Wrap(fmt::format("prepare {}", path), schema.error()));
  }
  return store;
}

CollectorStore::~CollectorStore() {
  // Statements go first: sqlite3_close refuses to close a connection that still has unfinalized
  // ones.
  for (const auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
  sqlite3_close(db_);
}

Statement CollectorStore::Prepare(const char* sql) {
  // The key is the pointer, not the characters, so sql must be a string literal or otherwise live,
  // unchanged, as long as the store. Two live Statements for one literal would share a handle and
  // disturb each other.
  auto [it, added] = statements_.try_emplace(sql, nullptr);
  if (added && sqlite3_prepare_v2(db_, sql, -1, &it->second, nullptr) != SQLITE_OK) {
    // The empty entry is removed so that the next call prepares again instead of finding a null
    // handle. The connection keeps the error message for LastError.
    sqlite3_finalize(it->second);
    statements_.erase(it);
    return Statement(db_, nullptr);
  }
  return Statement(db_, it->second);
}

Result<void> CollectorStore::Exec(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    Error error(message ? message : sqlite3_errmsg(db_));
    sqlite3_free(message);
    return Fail(error);
  }
  return {};
}

// Three outcomes: a record, an empty optional for an unknown serial number, or an error. At most
// one row can match, since serial is the primary key.
Result<std::optional<ProbeRecord>> CollectorStore::FindProbe(const std::string& serial) {
  std::lock_guard lock(mutex_);
  Statement st = Prepare("SELECT key_id, registered FROM probes WHERE serial = ?");
  if (!st.ok()) return Fail(st.LastError());
  st.Bind(1, serial);
  const int rc = st.Step();
  if (rc == SQLITE_DONE) return std::optional<ProbeRecord>();
  if (rc != SQLITE_ROW) return Fail(st.LastError());
  ProbeRecord probe;
  probe.serial = serial;
  // Copied into the record's string here, because SQLite's pointer is valid only until the
  // statement is reset on return.
  probe.key_id = reinterpret_cast<const char*>(sqlite3_column_text(st.get(), 0));
  probe.registered = sqlite3_column_int(st.get(), 1) != 0;
  return probe;
}

Result<bool> CollectorStore::SaveCallHome(const std::string& serial, const std::string& key_id,
                                          const std::string& public_key, bool registered,
                                          const std::string& body) {
  std::lock_guard lock(mutex_);
  // One statement both inserts and updates. A new serial gets call_homes 1 and equal first_seen
  // and last_seen; a known one with the same key counts up and keeps first_seen and public_key.
  // With another key the WHERE fails and no row changes.
  Statement st = Prepare(
      "INSERT INTO probes (serial, key_id, public_key, registered, first_seen, "
      "last_seen, call_homes, last_call_home) VALUES (?1, ?2, ?3, ?4, ?5, ?5, 1, ?6) "
      "ON CONFLICT(serial) DO UPDATE SET registered = ?4, last_seen = ?5, "
      "call_homes = call_homes + 1, last_call_home = ?6 WHERE key_id = ?2");
  if (!st.ok()) return Fail(st.LastError());
  st.Bind(1, serial);
  st.Bind(2, key_id);
  st.Bind(3, public_key);
  st.Bind(4, std::int64_t{registered ? 1 : 0});
  // Needs a name of its own: a temporary would be gone before Step reads it.
  const std::string now = NowText();
  st.Bind(5, now);
  st.Bind(6, body);
  if (st.Step() != SQLITE_DONE) return Fail(st.LastError());
  // One changed row means inserted or updated; zero means the serial number belongs to another
  // key.
  return sqlite3_changes(db_) == 1;
}

Result<bool> CollectorStore::RememberRequestID(const std::string& request_id,
                                               std::int64_t timestamp, std::int64_t now_unix) {
  std::lock_guard lock(mutex_);
  {
    Statement prune = Prepare("DELETE FROM seen_requests WHERE timestamp < ?");
    if (!prune.ok()) return Fail(prune.LastError());
    // Forgets ids more than 1200 seconds old: at now_unix 10000, those with a timestamp below
    // 8800. The cutoff must stay further back than the oldest timestamp still accepted, or a
    // forgotten id could be used again.
    prune.Bind(1, now_unix - 4 * 300);
    if (prune.Step() != SQLITE_DONE) return Fail(prune.LastError());
  }
  // Checking and recording are one step, so of two requests with the same id only one gets true.
  Statement st =
      Prepare("INSERT OR IGNORE INTO seen_requests (request_id, timestamp) VALUES (?, ?)");
  if (!st.ok()) return Fail(st.LastError());
  st.Bind(1, request_id);
  st.Bind(2, timestamp);
  if (st.Step() != SQLITE_DONE) return Fail(st.LastError());
  return sqlite3_changes(db_) == 1;
}

Result<StoredBatch> CollectorStore::StoreMetrics(const std::string& serial,
                                                 const std::vector<ReceivedMetric>& batch) {
  std::lock_guard lock(mutex_);
  // Takes the write lock at once, so a busy database fails here rather than partway through the
  // batch.
  if (auto begin = Exec("BEGIN IMMEDIATE"); !begin) return Fail(begin.error());
  // The error is built before ROLLBACK runs, which would replace the connection's message.
  auto rollback = [&](Error error) -> Result<StoredBatch> {
    (void)Exec("ROLLBACK");
    return Fail(std::move(error));
  };
  Statement insert = Prepare(
      "INSERT OR IGNORE INTO metrics (id, serial, target_id, host, status, rtt, "
      "error_msg, error_code, target_type, location, timestamp, received_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  Statement again = Prepare("UPDATE metrics SET times_received = times_received + 1 WHERE id = ?");
  if (!insert.ok() || !again.ok())
    return rollback(insert.ok() ? again.LastError() : insert.LastError());
  const std::string received_at = NowText();
  StoredBatch result;
  for (const auto& m : batch) {
    // A statement that has been stepped must be reset before it accepts new bindings.
    sqlite3_reset(insert.get());
    insert.Bind(1, m.id);
    insert.Bind(2, serial);
    insert.Bind(3, m.target_id);
    insert.Bind(4, m.host);
    insert.Bind(5, m.status);
    insert.Bind(6, m.rtt);
    insert.Bind(7, m.error_msg);
    insert.Bind(8, m.error_code);
    insert.Bind(9, m.target_type);
    insert.Bind(10, m.location);
    insert.Bind(11, m.timestamp);
    insert.Bind(12, received_at);
    if (insert.Step() != SQLITE_DONE) return rollback(insert.LastError());
    // No changed row is counted as a repeated id. Within one batch too: ids a, a, b give accepted
    // 2 and duplicates 1, and a ends with times_received 2.
    if (sqlite3_changes(db_) == 1) {
      ++result.accepted;
      continue;
    }
    ++result.duplicates;
    sqlite3_reset(again.get());
    again.Bind(1, m.id);
    if (again.Step() != SQLITE_DONE) return rollback(again.LastError());
  }
  if (auto commit = Exec("COMMIT"); !commit) return rollback(commit.error());
  return result;
}

}  // namespace nimbora::collector
