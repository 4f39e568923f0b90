// The SQLite engine's row of the backend table and its operations
// (storage/backend_row.h tells which programs link which).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "storage/backend_row.h"

extern const Backend kSqliteRow;

// Whether the file's first bytes are a SQLite database's.
bool IsSqliteFile(const DatabaseFile& file);

// Every program: the file is opened read-only and never created.
std::unique_ptr<KeptDatabase> OpenSqliteBackend(const std::string& path, ProcessLife life);
const char* SqliteLibraryVersion();
[[gnu::weak]] std::vector<StorageFinding> CheckSqliteBackend(const std::string& path,
                                                             const std::string& folder,
                                                             StorageSample& sample);
// A SQLite database or a SQL script as a source, a SQLite file as a target.
[[gnu::weak]] void ImportSqliteSource(const std::string& source, ImportCopy& copy,
                                      const ImportProgress& progress);
[[gnu::weak]] std::string ImportIntoSqlite(ImportCopy& copy, const std::string& path,
                                           const ImportHooks& hooks);
