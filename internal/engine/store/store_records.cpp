/*
 * Moves records between C++ structs and the agent_logs, metrics, probes and targets tables. Writes
 * bind struct fields as statement parameters; reads select a fixed column list and pass the row to
 * a converter that picks cells by position. Conversion is lenient for text and numbers, while a
 * time text that cannot be parsed fails the read. Nothing is kept between calls: the connection
 * comes from the caller, and errors go back through Result.
 */
#include "internal/engine/store/store_records.h"

#include <fmt/format.h>

#include "internal/engine/store/store.h"
#include "internal/shared/ids.h"

namespace nimbora::engine {
namespace {

// Columns are nullable, so a row written by someone else may hold NULL (read as empty) or a
// value of another storage class.
std::string Text(const SqlValue& v) {
  // Numbers are rendered rather than refused, so an integer 53 comes back as "53".
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* n = std::get_if<std::int64_t>(&v)) return std::to_string(*n);
  if (const auto* d = std::get_if<double>(&v)) return fmt::format("{}", *d);
  return {};
}

// A fraction is cut off (1.9 gives 1), and text counts by its leading number ("12abc" gives 12).
std::int64_t Integer(const SqlValue& v) {
  if (const auto* n = std::get_if<std::int64_t>(&v)) return *n;
  if (const auto* d = std::get_if<double>(&v)) return static_cast<std::int64_t>(*d);
  if (const auto* s = std::get_if<std::string>(&v)) {
    // std::stoll throws both on text without a leading number and on a value beyond 64 bits.
    // Turning either into 0 keeps one odd cell from failing the whole row.
    try {
      return std::stoll(*s);
    } catch (...) {
      return 0;
    }
  }
  return 0;
}

// NULL is a valid "no time" and gives a default Instant. Other values go to the parser as text,
// and a failure names the column, as in "read created_at".
Result<Instant> Time(const SqlValue& v, std::string_view column) {
  if (std::holds_alternative<std::nullptr_t>(v)) return Instant{};
  auto parsed = shared::ParseStoreTime(Text(v));
  if (!parsed) return Fail(Wrap(fmt::format("read {}", column), parsed.error()));
  return *parsed;
}

// The instants bound in this file, cut-offs included, pass through here. The age purges compare
// text, so both sides need this one form.
SqlValue TimeValue(const Instant& t) { return shared::FormatStoreTime(t); }

// Column order is a contract: the FromRow converters index into it and the inserts bind their
// values in it. A new column also needs another placeholder in the insert.
constexpr std::string_view kProbeColumns = "id, serial_no, is_registered, created_at";
constexpr std::string_view kTargetColumns = "id, type, host, port, fqdn";
constexpr std::string_view kMetricColumns =
    "id, target_id, host, status, rtt, error_msg, error_code, target_type, location, timestamp";

// Fields without a column, such as Hostname, keep their defaults.
Result<Probe> ProbeFromRow(const SqlRow& row) {
  Probe p;
  p.ID = Text(row[0]);
  p.SerialNo = Text(row[1]);
  p.IsRegistered = Integer(row[2]) != 0;
  auto created = Time(row[3], "created_at");
  if (!created) return Fail(created.error());
  p.CreatedAt = *created;
  return p;
}

Target TargetFromRow(const SqlRow& row) {
  return Target{Text(row[0]), Text(row[1]), Text(row[2]), Text(row[3]), Text(row[4])};
}

// Takes the texts over from the row rather than copying them: a batch reads thousands.
std::string TakeText(SqlValue& v) {
  // Moving leaves the cell's text unspecified, so a cell can be taken only once.
  if (auto* s = std::get_if<std::string>(&v)) return std::move(*s);
  return Text(v);
}

// The row is used up by the call, which is why it is not const.
Result<Metric> MetricFromRow(SqlRow& row) {
  Metric m;
  m.ID = TakeText(row[0]);
  m.TargetID = TakeText(row[1]);
  m.Host = TakeText(row[2]);
  m.Status = static_cast<std::int8_t>(Integer(row[3]));
  m.RTT = Integer(row[4]);
  m.ErrorMsg = TakeText(row[5]);
  m.ErrorCode = TakeText(row[6]);
  m.TargetType = TakeText(row[7]);
  m.Location = TakeText(row[8]);
  auto stamp = Time(row[9], "timestamp");
  if (!stamp) return Fail(stamp.error());
  m.Timestamp = *stamp;
  return m;
}

// Drops the row count for inserts, where the caller needs only success or the error.
Result<void> Done(const Result<std::int64_t>& changed) {
  if (!changed) return Fail(changed.error());
  return {};
}

}  // namespace

Result<void> InsertAgentLog(Db& db, AgentLog& log) {
  // Id and time are set on the caller's object before the insert, so they stay changed even if the
  // statement fails.
  log.ID = shared::GetUUID();
  log.CreatedAt = shared::UTCNow();
  return Done(db.Exec(
      "INSERT INTO agent_logs (id, level, component, message, metadata, created_at) "
      "VALUES (?, ?, ?, ?, ?, ?)",
      {log.ID, log.Level, log.Component, log.Message, log.Metadata, TimeValue(log.CreatedAt)}));
}

Result<void> InsertMetric(Db& db, Metric& metric) {
  metric.ID = shared::GetUUID();
  return Done(db.Exec(
      fmt::format("INSERT INTO metrics ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", kMetricColumns),
      {metric.ID, metric.TargetID, metric.Host, std::int64_t{metric.Status}, metric.RTT,
       metric.ErrorMsg, metric.ErrorCode, metric.TargetType, metric.Location,
       TimeValue(metric.Timestamp)}));
}

// Fills the caller's record in place. ReadOrCreateProbe depends on that, since it returns the
// record without reading it back.
Result<void> InsertProbe(Db& db, Probe& probe) {
  probe.ID = shared::GetUUID();
  probe.SerialNo = shared::GetCode(10);
  probe.IsRegistered = false;
  probe.CreatedAt = shared::UTCNow();
  return InsertProbeAsIs(db, probe);
}

Result<void> InsertProbeAsIs(Db& db, const Probe& probe) {
  return Done(db.Exec(fmt::format("INSERT INTO probes ({}) VALUES (?, ?, ?, ?)", kProbeColumns),
                      {probe.ID, probe.SerialNo, std::int64_t{probe.IsRegistered ? 1 : 0},
                       TimeValue(probe.CreatedAt)}));
}

Result<Probe> FirstProbe(Db& db) {
  // With several rows the smallest id text wins, which need not be the oldest row.
  auto row = db.QueryFirst(fmt::format("SELECT {} FROM probes ORDER BY id LIMIT 1", kProbeColumns));
  if (!row) return Fail(row.error());
  return ProbeFromRow(*row);
}

// A vanished row is a success with count 0, so the caller must look at the count before deciding
// to use InsertProbeAsIs.
Result<std::int64_t> UpdateProbe(Db& db, const Probe& probe) {
  return db.Exec("UPDATE probes SET serial_no = ?, is_registered = ?, created_at = ? WHERE id = ?",
                 {probe.SerialNo, std::int64_t{probe.IsRegistered ? 1 : 0},
                  TimeValue(probe.CreatedAt), probe.ID});
}

Result<Probe> ReadOrCreateProbe(Db& db) {
  auto first = FirstProbe(db);
  // Only an empty table leads to an insert. Creating a probe after some other read error could add
  // a second identity next to an existing one.
  if (first || first.error().kind() != ErrorKind::kNotFound) return first;
  Probe created;
  if (auto inserted = InsertProbe(db, created); !inserted) return Fail(inserted.error());
  return created;
}

Result<std::vector<Target>> SelectTargets(Db& db) {
  // Without ORDER BY the order of the targets is unspecified.
  auto rows = db.Query(fmt::format("SELECT {} FROM targets", kTargetColumns));
  if (!rows) return Fail(rows.error());
  std::vector<Target> targets;
  targets.reserve(rows->size());
  for (const auto& row : *rows) targets.push_back(TargetFromRow(row));
  return targets;
}

Result<Target> SelectTargetByID(Db& db, std::string_view id) {
  auto row = db.QueryFirst(
      fmt::format("SELECT {} FROM targets WHERE id = ? ORDER BY id LIMIT 1", kTargetColumns),
      {std::string(id)});
  if (!row) return Fail(row.error());
  return TargetFromRow(*row);
}

Result<void> InsertTarget(Db& db, const Target& target) {
  return Done(
      db.Exec(fmt::format("INSERT INTO targets ({}) VALUES (?, ?, ?, ?, ?)", kTargetColumns),
              {target.ID, target.Type, target.Host, target.Port, target.FQDN}));
}

Result<std::int64_t> UpdateTarget(Db& db, const Target& target) {
  return db.Exec("UPDATE targets SET type = ?, host = ?, port = ?, fqdn = ? WHERE id = ?",
                 {target.Type, target.Host, target.Port, target.FQDN, target.ID});
}

Result<std::int64_t> DeleteTarget(Db& db, std::string_view id) {
  return db.Exec("DELETE FROM targets WHERE id = ?", {std::string(id)});
}

// One timestamp that cannot be parsed fails the whole batch. The limit must not be negative, which
// SQLite takes as no limit.
Result<std::vector<Metric>> SelectMetricBatch(Db& db, int limit) {
  auto rows =
      db.Query(fmt::format("SELECT {} FROM metrics ORDER BY timestamp ASC LIMIT ?", kMetricColumns),
               {std::int64_t{limit}});
  if (!rows) return Fail(rows.error());
  std::vector<Metric> metrics;
  metrics.reserve(rows->size());
  for (auto& row : *rows) {
    auto metric = MetricFromRow(row);
    if (!metric) return Fail(metric.error());
    metrics.push_back(std::move(*metric));
  }
  return metrics;
}

Result<std::int64_t> DeleteMetricsByIDs(Db& db, const std::vector<std::string>& ids) {
  // The text below starts with one placeholder, which would have no value for an empty list.
  if (ids.empty()) return 0;
  std::string sql = "DELETE FROM metrics WHERE id IN (?";
  // Starts at 1 because the first placeholder is already there: three ids give "IN (?,?,?)".
  // SQLite caps the parameters of one statement, so callers must keep the list within that cap.
  for (std::size_t i = 1; i < ids.size(); ++i) sql += ",?";
  sql += ")";
  return db.Exec(sql, std::vector<SqlValue>(ids.begin(), ids.end()));
}

Result<std::int64_t> CountMetrics(Db& db) {
  auto row = db.QueryFirst("SELECT count(*) FROM metrics");
  if (!row) return Fail(row.error());
  // An aggregate without GROUP BY gives one row even for an empty table, so front() has a cell to
  // read.
  return Integer(row->front());
}

// The subquery carries the limit because plain SQLite builds accept no LIMIT on DELETE itself. A
// row exactly at the cut-off stays, as does one with a NULL time. A result equal to the limit
// means more rows may be waiting.
Result<std::int64_t> DeleteAgentLogsBefore(Db& db, const Instant& cutoff, std::int64_t limit) {
  return db.Exec(
      "DELETE FROM agent_logs WHERE rowid IN "
      "(SELECT rowid FROM agent_logs WHERE created_at < ? LIMIT ?)",
      {TimeValue(cutoff), limit});
}

// Works like DeleteAgentLogsBefore, but age here is the timestamp the caller put on the metric,
// not the time of its insert.
Result<std::int64_t> DeleteMetricsBefore(Db& db, const Instant& cutoff, std::int64_t limit) {
  return db.Exec(
      "DELETE FROM metrics WHERE rowid IN (SELECT rowid FROM metrics WHERE timestamp < ? LIMIT ?)",
      {TimeValue(cutoff), limit});
}

}  // namespace nimbora::engine
