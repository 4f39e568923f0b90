// The PostgreSQL engine's row of the backend table and its operations
// (storage/backend_row.h tells which programs link which).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "storage/backend_row.h"

extern const Backend kPostgresRow;

// quilmaro-full.exe: a client that connects on the page's first cycle.
[[gnu::weak]] std::unique_ptr<KeptDatabase> OpenPostgresBackend(const std::string& uri,
                                                                ProcessLife life);
[[gnu::weak]] std::vector<StorageFinding> CheckPostgresBackend(const std::string& uri,
                                                               const std::string& folder,
                                                               StorageSample& sample);
// As a target only (postgres_target.cc): replaces the rows of the seven
// tables on the server that uri names with those of copy, in one
// transaction: readers see the old rows until it commits, and a failure
// leaves them in place. Each row keeps its place in the source
// (kSourceRowColumn). Creates the schema (schema/postgres.sql) first when a
// table, or a table's column of those places, is missing. before_replace
// hears, once the tables are locked and before any row changes, where the
// rows go (a description without the URI) and the number of students the
// server holds now. A failure names the table and row at fault and never
// shows a password. Returns where it wrote, as before_replace heard it.
[[gnu::weak]] std::string ImportIntoPostgres(ImportCopy& copy, const std::string& uri,
                                             const ImportHooks& hooks);
