// Reads the tables of the report from an Access file (Jet 3, Jet 4, ACE)
// into a SQLite connection that already holds the schema.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

struct sqlite3;

// Called after each table with its name and the count of rows copied.
using TableProgress = std::function<void(const std::string& table, long long rows)>;

// Codes of the reader's failures, as the institution's engine numbered the
// same conditions: a file it cannot read, a table or a column it lacks.
inline constexpr int32_t kAccessDamagedCode = 3343;
inline constexpr int32_t kAccessNoTableCode = 3078;
inline constexpr int32_t kAccessNoColumnCode = 3265;
inline constexpr int32_t kAccessCannotOpenCode = 3044;

// Copies every table and column the statements name from the file at path
// into db, each table's rows in the order the file holds them; a failure
// names what is missing or unreadable, and db is left as it was. The file is
// opened read-only and never changed. Descriptions are UTF-8.
void LoadAccessDatabase(const std::string& path, sqlite3* db, const TableProgress& progress);
