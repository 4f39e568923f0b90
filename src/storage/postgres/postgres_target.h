// The importer's PostgreSQL target: the seven tables on a server, replaced in
// one transaction.
#pragma once

#include <functional>
#include <string>

#include "storage/import.h"

// Replaces the rows of the seven tables on the server that uri names with
// those of copy, in one transaction: readers see the old rows until it
// commits, and a failure leaves them in place. Each row keeps its place in
// the source (kSourceRowColumn). Creates the schema (schema/postgres.sql)
// first when a table, or a table's column of those places, is missing. before_replace hears,
// once the tables are locked and before any row changes, where the rows go
// (a description without the URI) and the number of students the server
// holds now. A failure names the table and row at fault and never shows a
// password. Returns where it wrote, as before_replace heard it. The
// PostgreSQL row's import_into (storage/backends.h).
std::string ImportIntoPostgres(ImportCopy& copy, const std::string& uri,
                               const ImportHooks& hooks);
