// The SQLite backend: the database file is opened read-only and never
// created (OpenSqliteBackend, in sqlite_row.h); a lookup that meets a
// writer waits for it a little.
#pragma once

#include <memory>
#include <string>

#include "storage/database.h"

struct sqlite3;

inline constexpr int kBusyTimeoutMs = 1000;

// The kept database on the connection db, which it closes when the engine
// goes; each cycle's PageDatabase borrows it, and closing that leaves it
// open. A page's cycles read in one transaction. It is current while the
// file at path is the one it was made from (for the in-memory copy of an
// Access file too: the file it was loaded from).
std::unique_ptr<KeptDatabase> NewKeptSqliteDatabase(sqlite3* db, const std::string& path,
                                                    ProcessLife life);
