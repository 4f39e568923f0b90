// The application's seven tables: the tables and columns that the report's
// statements name, and the schema (tables, collation, indexes) under which
// the program, the Access reader and the importer hold them in SQLite.
#pragma once

#include <string>
#include <vector>

struct sqlite3;

struct TableColumns {
  const char* table;
  std::vector<const char*> columns;
};

// The seven tables, each with its columns in schema order.
const std::vector<TableColumns>& StudentHoursTables();

// Creates the schema on db; a failure carries SQLite's code and message.
void CreateStudentHoursSchema(sqlite3* db);
