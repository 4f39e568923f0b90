#include <csignal>

#include "gateway/entry.h"
#include "gateway/request.h"
#include "platform/file_kind.h"
#include "platform/process.h"
#include "platform/sandbox.h"
#include "platform/sqlite_memory.h"

// The program answers no --version (a server may start it with the words of a
// query string as arguments); quilmaro-check reads this mark from its file.
[[gnu::used]] static const char kVersionMark[] = "quilmaro version " QUILMARO_VERSION;

int main(int, [[maybe_unused]] char** argv) {
  std::string database = DeploymentValue("QUILMARO_DB", QUILMARO_DEFAULT_DB);
#if QUILMARO_DELEGATE
  // This program is linked whole, for a fast start, and reads SQLite alone.
  // An Access file or a PostgreSQL server needs readers loaded at run time,
  // which its companion carries; it takes over the request untouched.
  if (NeedsLoadedReader(database)) ReplaceWithCompanion("quilmaro-full.exe", argv);
#endif
  // A reader that goes away must not end the request: writes to a closed pipe
  // then fail quietly, as every write may.
  std::signal(SIGPIPE, SIG_IGN);
  if (QUILMARO_SQLITE_ARENA) UseArenaForSqlite();
  // Before a byte of the request is read, the process is confined to what a
  // request needs: the two templates that WriteTopTemplate and
  // WriteBottomTemplate copy, and the database.
  if (QUILMARO_SANDBOX) EnterSandbox(RequestAllowance({"arriba.html", "abajo.html"}, database));
  RunRequest();
}
