// The SQLite the programs carry, as the check's --version tells it: the
// compiled-in release, or the system's library.
#include <sqlite3.h>

#include "storage/backends.h"

const char* SqliteLibraryVersion() { return sqlite3_libversion(); }
