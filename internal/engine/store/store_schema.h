#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "internal/shared/error.h"

namespace nimbora::engine {

class Db;

struct ColumnDef {
  std::string_view name;
  std::string_view type;
};

// One table of the store: its columns in record-field order (the first is the primary key) and
// the columns that carry a single-column index named idx_<table>_<column>.
struct TableDef {
  std::string_view name;
  std::vector<ColumnDef> columns;
  std::vector<std::string_view> indexed;
};

// The four tables, in the order they are migrated (and created in a fresh file).
std::span<const TableDef> StoreTables();

// Brings the schema up to date: creates missing tables with their indexes, adds missing columns
// and indexes to existing tables. Never drops anything, so existing rows survive.
[[nodiscard]] Result<void> Migrate(Db& db);

}  // namespace nimbora::engine
