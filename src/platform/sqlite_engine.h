// The SQLite backend: the database file is opened read-only and never
// created; a lookup that meets a writer waits for it a little.
#pragma once

#include <memory>
#include <string>

#include "platform/database.h"

struct sqlite3;

inline constexpr int kBusyTimeoutMs = 1000;

std::unique_ptr<Database> OpenSqliteDatabase(const std::string& path);

// The connection itself, for a caller that keeps it.
sqlite3* OpenSqliteConnection(const std::string& path);

// Wraps a connection that the caller opened (an in-memory copy of another
// kind of database); the Database closes it.
std::unique_ptr<Database> WrapSqliteConnection(sqlite3* db);

// A Database on a connection that outlives it (the engine's in-memory copy of
// an Access file, shared by every cycle of the process): closing the Database
// leaves the connection open.
std::unique_ptr<Database> BorrowSqliteConnection(sqlite3* db);
