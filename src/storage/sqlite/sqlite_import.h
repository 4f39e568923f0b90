// The importer's working copy, a SQLite database in memory (storage/import.h).
#pragma once

#include <cstdint>
#include <string>

#include "storage/import.h"

struct sqlite3;

// The copy's connection, for a source that SQLite reads into it.
sqlite3* ImportCopyHandle(ImportCopy& copy);


// The application_id of every database quilmaro-import writes: "qlmr" in the
// header's bytes 68 to 71, which the package's purge looks for.
inline constexpr int32_t kImportedApplicationId = 0x716C6D72;
