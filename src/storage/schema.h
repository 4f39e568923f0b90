// The application's seven tables: the tables and columns that the report's
// statements name, which every engine holds (schema/sqlite.sql and
// schema/postgres.sql give their types, collation and indexes).
#pragma once

#include <vector>

struct TableColumns {
  const char* table;
  std::vector<const char*> columns;
};

// The seven tables, each with its columns in schema order.
const std::vector<TableColumns>& StudentHoursTables();
