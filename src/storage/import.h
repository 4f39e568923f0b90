// The importer's seam: a working copy of the seven tables, which a row of
// the backend table fills from a source and another writes to a target
// (backends.h). The copy is a SQLite database in memory, the importer's own
// working format; nothing outside storage sees that.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/value.h"
#include "storage/schema.h"

// Heard after each table is copied, with its name and its rows.
using ImportProgress = std::function<void(const std::string& table, long long rows)>;

class ImportCopy {
 public:
  virtual ~ImportCopy() = default;
  // Rows of one of the seven tables.
  virtual long long Rows(const std::string& table) = 0;
  // Each row of table, its columns' values in the order table names them
  // (text as the copy holds it: UTF-8), until row returns false. A failure
  // names the table.
  virtual void ReadRows(const TableColumns& table,
                        const std::function<bool(const std::vector<Value>& values)>& row) = 0;
};

// An empty copy holding the schema.
std::unique_ptr<ImportCopy> NewImportCopy();

// What the importer asks of a target while the target's row writes it.
struct ImportHooks {
  // Called once, before any row of the target changes, with where the rows
  // go (never a password) and the students the target holds now (0 for
  // none); it may throw to refuse, and the target keeps what it holds.
  std::function<void(const std::string& where, long long students)> before_replace;
  // A target that is a file: gives temporary, written in full and about to
  // be renamed over target, its owner, group and mode.
  std::function<void(const std::string& target, const std::string& temporary)> prepare_file;
};
