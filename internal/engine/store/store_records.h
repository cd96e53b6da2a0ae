#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/engine/store/records.h"
#include "internal/shared/error.h"

namespace nimbora::engine {

class Db;

// Row access for the four tables. Each takes the connection, so a caller composes several of
// them inside one store job; each statement is its own transaction unless the job is grouped
// (Store::Commit::kGrouped). Instants are stored in the
// store text form and compared as text; booleans as 1/0.

// Insert hooks: the event gets a new id and the current UTC time, whatever the caller set.
[[nodiscard]] Result<void> InsertAgentLog(Db& db, AgentLog& log);
// The metric gets a new id; its timestamp stays as the caller set it.
[[nodiscard]] Result<void> InsertMetric(Db& db, Metric& metric);
// A new registration row: new id, a 10-character serial number, not registered, created now.
[[nodiscard]] Result<void> InsertProbe(Db& db, Probe& probe);
// Puts a row back exactly as given (no hook), for a row that vanished under an update.
[[nodiscard]] Result<void> InsertProbeAsIs(Db& db, const Probe& probe);
// The first probe row by id; kNotFound ("record not found") on an empty table.
[[nodiscard]] Result<Probe> FirstProbe(Db& db);
// Writes every stored column by id; gives the rows changed (0 when the row is gone).
[[nodiscard]] Result<std::int64_t> UpdateProbe(Db& db, const Probe& probe);
// The first probe row, created through the insert hook when the table is empty.
[[nodiscard]] Result<Probe> ReadOrCreateProbe(Db& db);

[[nodiscard]] Result<std::vector<Target>> SelectTargets(Db& db);
// The stored target with this id; kNotFound ("record not found") when there is none.
[[nodiscard]] Result<Target> SelectTargetByID(Db& db, std::string_view id);
[[nodiscard]] Result<void> InsertTarget(Db& db, const Target& target);
// Writes every column by id; gives the rows changed.
[[nodiscard]] Result<std::int64_t> UpdateTarget(Db& db, const Target& target);
[[nodiscard]] Result<std::int64_t> DeleteTarget(Db& db, std::string_view id);

// At most `limit` metrics, oldest timestamp first.
[[nodiscard]] Result<std::vector<Metric>> SelectMetricBatch(Db& db, int limit);
// Deletes exactly these rows, in one statement.
[[nodiscard]] Result<std::int64_t> DeleteMetricsByIDs(Db& db, const std::vector<std::string>& ids);
[[nodiscard]] Result<std::int64_t> CountMetrics(Db& db);

// Age purges: at most `limit` rows whose time text sorts before the cut-off's text.
[[nodiscard]] Result<std::int64_t> DeleteAgentLogsBefore(Db& db, const Instant& cutoff,
                                                         std::int64_t limit);
[[nodiscard]] Result<std::int64_t> DeleteMetricsBefore(Db& db, const Instant& cutoff,
                                                       std::int64_t limit);

}  // namespace nimbora::engine
