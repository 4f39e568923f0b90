// The CGI entry point: one request per process, its variables from the
// environment, its body on standard input, its response on standard output.
#include <csignal>
#include <cstring>

#include "gateway/entry.h"
#include "gateway/request.h"
#include "hours_query/routing.h"
#include "platform/process.h"
#include "platform/sandbox.h"
#include "storage/backends.h"
#include "storage/sqlite/sqlite_memory.h"

// The program answers no --version (a server may start it with the words of a
// query string as arguments); quilmaro-check reads this mark from its file.
[[gnu::used]] static const char kVersionMark[] = "quilmaro version " QUILMARO_VERSION;

int main(int, char** argv) {
  ProcessVariables variables;
  // Nothing the request waits for (a body that never comes, a file or a
  // server that never answers) holds the web server's slot past this.
  const char* program = argv[0] ? argv[0] : "quilmaro.exe";
  const char* slash = std::strrchr(program, '/');
  LimitRunningTime(slash ? slash + 1 : program, RequestTimeLimitSeconds(variables));
  std::string database = DeploymentValue(variables, "QUILMARO_DB", QUILMARO_DEFAULT_DB);
  const Backend& backend = BackendFor(database);  // told once, passed on
#if QUILMARO_DELEGATE
  // This program is linked whole, for a fast start, and reads SQLite alone.
  // An Access file or a PostgreSQL server needs readers loaded at run time,
  // which its companion carries; it takes over the request untouched.
  if (backend.needs_companion) ReplaceWithCompanion("quilmaro-full.exe", argv);
#endif
  // A reader that goes away must not end the request: writes to a closed pipe
  // then fail quietly, as every write may.
  std::signal(SIGPIPE, SIG_IGN);
  if (QUILMARO_SQLITE_ARENA) UseArenaForSqlite();
  // Before a byte of the request is read, the process is confined to what a
  // request needs: the two templates that WriteTopTemplate and
  // WriteBottomTemplate copy, and the database.
  if (QUILMARO_SANDBOX)
    EnterSandbox(RequestAllowance({"arriba.html", "abajo.html"}, database, backend.allow));
  std::unique_ptr<DbEngine> engine = NewEngine(database, backend);
  DescriptorInput input(0);
  DescriptorWriter output(1);
  RequestEnvironment request(variables, input, output);
  int status = RunRequest(request, [&](RequestEnvironment& r) { HandleRequest(r, *engine); });
  // Every byte already went out by write(2); open files and connections go
  // with the process.
  EndProcess(status);
}
