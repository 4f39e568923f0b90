// What quilmaro-check reads of a SQLite database: the program's file, or the
// copy in memory of an Access file.
#pragma once

#include <string>

struct sqlite3;

// The first table or column of the seven that db lacks, or empty text.
std::string MissingColumn(sqlite3* db);

// A six-digit ID with a name where there is one, so that a damaged record
// elsewhere does not fail the check of the program; empty text for none.
std::string AnyStudentId(sqlite3* db);

// Rows of the seven tables; -1 when one cannot be counted.
long long TotalRows(sqlite3* db);
