/*
 * Describes the store's tables as data and brings a database up to that description. Migrate walks
 * the table list, creates a missing table or adds the columns an existing one lacks, then creates
 * missing indexes. It looks before it changes anything, so running it on a current database alters
 * nothing. It only adds: extra columns, differing types and old indexes stay as they are.
 */
#include "internal/engine/store/store_schema.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "internal/engine/store/store.h"
#include "internal/shared/ascii.h"

namespace nimbora::engine {
namespace {

// Names here are fixed texts of this file, never outside input; they are quoted all the same so
// that a column such as "type" or "timestamp" never meets a keyword.
std::string Quote(std::string_view name) { return fmt::format("\"{}\"", name); }

// The name is how CreateMissingIndexes recognises an index, for example idx_metrics_timestamp.
// Changing the pattern would build a second index beside the old one.
std::string IndexName(const TableDef& table, std::string_view column) {
  return fmt::format("idx_{}_{}", table.name, column);
}

Result<bool> TableExists(Db& db, const TableDef& table) {
  auto rows = db.Query("SELECT name FROM sqlite_master WHERE type = 'table' AND name = ?",
                       {std::string(table.name)});
  if (!rows) return Fail(rows.error());
  return !rows->empty();
}

Result<void> CreateTable(Db& db, const TableDef& table) {
  std::string sql = "CREATE TABLE " + Quote(table.name) + " (";
  for (const auto& column : table.columns) {
    // The trailing comma is right even after the last column, because the PRIMARY KEY clause
    // follows.
    sql += Quote(column.name) + " " + std::string(column.type) + ",";
  }
  // The first column listed becomes the key, so a table needs at least one column and must begin
  // with its id.
  sql += "PRIMARY KEY (" + Quote(table.columns.front().name) + "))";
  if (auto done = db.Exec(sql); !done) return Fail(done.error());
  return {};
}

Result<void> AddMissingColumns(Db& db, const TableDef& table) {
  auto rows = db.Query("SELECT name FROM pragma_table_info(?)", {std::string(table.name)});
  if (!rows) return Fail(rows.error());
  for (const auto& column : table.columns) {
    const bool present = std::any_of(rows->begin(), rows->end(), [&](const SqlRow& row) {
      const auto* name = std::get_if<std::string>(&row.front());
      // SQLite treats column names that differ only in ASCII case as the same, so adding "id"
      // beside "ID" would fail as a duplicate.
      return name != nullptr && shared::EqualIgnoringAsciiCase(*name, column.name);
    });
    if (present) continue;
    // Existing rows get NULL in the new column, which the record readers accept as empty text, 0
    // or a default time.
    auto done = db.Exec("ALTER TABLE " + Quote(table.name) + " ADD COLUMN " + Quote(column.name) +
                        " " + std::string(column.type));
    if (!done) return Fail(done.error());
  }
  return {};
}

Result<void> CreateMissingIndexes(Db& db, const TableDef& table) {
  for (const auto column : table.indexed) {
    const std::string name = IndexName(table, column);
    auto rows =
        db.Query("SELECT name FROM sqlite_master WHERE type = 'index' AND name = ?", {name});
    if (!rows) return Fail(rows.error());
    if (!rows->empty()) continue;
    auto done = db.Exec("CREATE INDEX " + Quote(name) + " ON " + Quote(table.name) + "(" +
                        Quote(column) + ")");
    if (!done) return Fail(done.error());
  }
  return {};
}

}  // namespace

// The span does not own the list, so the vector is static and outlives the callers. Times are
// declared datetime, which SQLite gives numeric affinity; a full time text does not look like a
// number and so stays text.
std::span<const TableDef> StoreTables() {
  static const std::vector<TableDef> kTables = {
      {"agent_logs",
       {{"id", "text"},
        {"level", "text"},
        {"component", "text"},
        {"message", "text"},
        {"metadata", "text"},
        {"created_at", "datetime"}},
       {"level", "component", "created_at"}},
      {"metrics",
       {{"id", "text"},
        {"target_id", "text"},
        {"host", "text"},
        {"status", "integer"},
        {"rtt", "integer"},
        {"error_msg", "text"},
        {"error_code", "text"},
        {"target_type", "text"},
        {"location", "text"},
        {"timestamp", "datetime"}},
       {"timestamp"}},
      {"probes",
       {{"id", "text"},
        {"serial_no", "text"},
        {"is_registered", "numeric"},
        {"created_at", "datetime"}},
       {}},
      {"targets",
       {{"id", "text"}, {"type", "text"}, {"host", "text"}, {"port", "text"}, {"fqdn", "text"}},
       {}},
  };
  return kTables;
}

Result<void> Migrate(Db& db) {
  for (const auto& table : StoreTables()) {
    auto exists = TableExists(db, table);
    if (!exists) return Fail(exists.error());
    // Columns come before indexes, since an index may cover a column that was just added. A
    // failure stops the walk, and a later run picks up whatever is still missing.
    auto changed = *exists ? AddMissingColumns(db, table) : CreateTable(db, table);
    if (!changed) return Fail(changed.error());
    if (auto indexed = CreateMissingIndexes(db, table); !indexed) return Fail(indexed.error());
  }
  return {};
}

}  // namespace nimbora::engine
