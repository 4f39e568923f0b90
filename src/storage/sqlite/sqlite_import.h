// The importer's working copy, a SQLite database in memory (storage/import.h).
#pragma once

#include <string>

#include "storage/import.h"

struct sqlite3;

// The copy's connection, for a source that SQLite reads into it.
sqlite3* ImportCopyHandle(ImportCopy& copy);

