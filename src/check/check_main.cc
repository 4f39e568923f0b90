// quilmaro-check: tells whether the hours query is ready to serve, one line
// per check, for an administrator at a terminal. Run it as the web server's
// user with the environment the server gives the program.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "check/checks.h"
#include "gateway/request.h"

namespace {

const char kUsage[] =
    "usage: quilmaro-check [--id STUDENT_ID] [--program PATH]\n"
    "Checks that the hours query is ready to serve and reports one line per check:\n"
    "the program, its templates, the host name, the database (read-only, the seven\n"
    "tables and their columns, the collation), the sandbox, and the readers an Access\n"
    "file or PostgreSQL needs; then it runs the program once for the form and once for\n"
    "a POST of STUDENT_ID (default: an ID the database holds) and checks that each\n"
    "page ends normally. Exit status 0 when every check holds, 1 otherwise.\n"
    "\n"
    "Run it as the web server's user, with the QUILMARO_* values the server gives\n"
    "the program, for instance:\n"
    "  sudo -u www-data QUILMARO_HOST=www.example.edu quilmaro-check\n"
    "\n"
    "  --id ID        the student ID to post\n"
    "  --program PATH the CGI program (default " QUILMARO_CGI_PROGRAM ")\n"
    "  --version      the versions of this check, of the program and of SQLite\n"
    "  --help         this text\n";

}  // namespace

int main(int argc, char** argv) {
  CheckTarget target{QUILMARO_CGI_PROGRAM, "", ""};
  std::string id;
  bool version = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--version") {
      version = true;
    } else if ((arg == "--id" || arg == "--program") && i + 1 < argc) {
      (arg == "--id" ? id : target.program) = argv[++i];
    } else {
      std::fprintf(stderr, "quilmaro-check: unknown argument %s\n%s", arg.c_str(), kUsage);
      return 2;
    }
  }
  if (version) {
    std::string program = ProgramVersion(target.program);
    std::printf("quilmaro-check %s\n%s %s\nSQLite %s\n", QUILMARO_VERSION, target.program.c_str(),
                program.empty() ? "(not found)" : program.c_str(), sqlite3_libversion());
    return 0;
  }
  size_t slash = target.program.rfind('/');
  target.folder = slash == std::string::npos ? "." : target.program.substr(0, slash);
  target.database = ReadDeploymentSettings(ProcessVariables()).database;  // as the program reads it

  std::vector<Verdict> verdicts = {CheckProgram(target), CheckTemplates(target), CheckHost()};
  std::string any_id;
  for (Verdict& v : CheckDatabase(target, any_id)) verdicts.push_back(std::move(v));
  verdicts.push_back(CheckSandbox());
  verdicts.push_back(CheckPage(target, true, ""));
  verdicts.push_back(CheckPage(target, false, id.empty() ? any_id : id));

  int failed = 0;
  for (const Verdict& v : verdicts) {
    std::printf("%-4s  %-10s %s\n", v.holds ? "ok" : "FAIL", v.what.c_str(), v.detail.c_str());
    failed += !v.holds;
  }
  if (failed)
    std::printf("%d of %zu checks failed\n", failed, verdicts.size());
  else
    std::printf("all %zu checks hold\n", verdicts.size());
  return failed ? 1 : 0;
}
