// Reads the tables of the report from an Access file (Jet 3, Jet 4, ACE)
// into a SQLite connection that already holds the schema.
#pragma once

#include <functional>
#include <string>

struct sqlite3;

// Called after each table with its name and the count of rows copied.
using TableProgress = std::function<void(const std::string& table, long long rows)>;

// Copies every table and column the statements name from the file at path
// into db; a failure names what is missing or unreadable. The file is opened
// read-only and never changed.
void LoadAccessDatabase(const std::string& path, sqlite3* db, const TableProgress& progress);
