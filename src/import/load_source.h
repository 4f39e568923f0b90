// The importer's sources: an Access file, a SQLite database or a SQL script
// holding the seven tables, copied into the importer's own database.
#pragma once

#include <sqlite3.h>

#include <string>

#include "storage/access/access_reader.h"

// Errors of the importer are for a person at a terminal or in the journal,
// so they carry plain text.
struct ImportError {
  std::string message;
};

// Runs sql on db; an ImportError with SQLite's message when it fails.
void Exec(sqlite3* db, const std::string& sql);

// SQL text literal.
std::string Quote(const std::string& text);

// Rows of one table of db's main schema.
long long CountRows(sqlite3* db, const std::string& table);

// Copies the seven tables of source into db, which holds the program's
// schema, naming the first table or column the source lacks; progress hears
// each table's rows.
void LoadSource(sqlite3* db, const std::string& source, const TableProgress& progress);
