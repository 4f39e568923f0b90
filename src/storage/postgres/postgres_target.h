// The importer's PostgreSQL target: the seven tables on a server, replaced in
// one transaction.
#pragma once

#include <functional>
#include <string>

struct sqlite3;

// Called once the tables are locked, before any row changes, with where the
// rows go (a description without the URI) and the number of students the
// server holds now; it may throw to refuse, and the server keeps its rows.
using BeforeReplace = std::function<void(const std::string& where, long long students)>;

// Replaces the rows of the seven tables on the server that uri names with
// those of db (a SQLite database holding the program's schema), in one
// transaction: readers see the old rows until it commits, and a failure
// leaves them in place. Creates the schema (schema/postgres.sql) first when a
// table is missing. A failure names the table and row at fault and never
// shows a password. Returns where it wrote, as before_replace heard it.
std::string WritePostgresTarget(sqlite3* db, const std::string& uri,
                                const BeforeReplace& before_replace);
