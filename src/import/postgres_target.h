// The importer's PostgreSQL target: the seven tables on a server, replaced in
// one transaction.
#pragma once

#include <string>

struct sqlite3;

// Replaces the rows of the seven tables on the server that uri names with
// those of db (a SQLite database holding the program's schema), in one
// transaction: readers see the old rows until it commits, and a failure
// leaves them in place. Creates the schema (schema/postgres.sql) first when a
// table is missing. Prints what it writes to, without the URI; a failure
// names the table and row at fault and never shows a password.
void WritePostgresTarget(sqlite3* db, const std::string& uri);
