// The SQLite the programs carry, as the check's --version tells it: the
// compiled-in release, or the system's library.
#include <sqlite3.h>

#include "storage/sqlite/sqlite_row.h"

const char* SqliteLibraryVersion() { return sqlite3_libversion(); }
