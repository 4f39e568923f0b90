// The SQLite backend: the database file is opened read-only and never
// created; a lookup that meets a writer waits for it a little.
#pragma once

#include <memory>
#include <string>

#include "platform/database.h"

struct sqlite3;

inline constexpr int kBusyTimeoutMs = 1000;

// Opens the file read-only with the collation registered; a failure with
// SQLite's code when it cannot. The engine keeps the connection, and runs a
// request's statements in one read transaction.
sqlite3* OpenSqliteConnection(const std::string& path);

// A Database on a connection that outlives it (the engine's connection to a
// file, or its in-memory copy of an Access file, shared by every cycle of the
// process): closing the Database leaves the connection open.
std::unique_ptr<Database> BorrowSqliteConnection(sqlite3* db);
