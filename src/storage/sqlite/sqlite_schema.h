// The schema (schema/sqlite.sql: tables, collation, indexes) under which the
// program, the Access reader and the importer hold the seven tables in
// SQLite.
#pragma once

struct sqlite3;

// Creates the schema on db; a failure carries SQLite's code and message.
void CreateStudentHoursSchema(sqlite3* db);
