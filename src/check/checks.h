// The checks of quilmaro-check, each a verdict and one line of why.
#pragma once

#include <string>
#include <vector>

struct Verdict {
  bool holds;
  std::string what;    // "templates", "database", ...
  std::string detail;  // one line
  // A check that fails but leaves the pages served (a stale database, no
  // sandbox): WARNING rather than CRITICAL.
  bool warning = false;
};

// The monitoring convention's states, which are also the exit status.
enum class State { kOk = 0, kWarning = 1, kCritical = 2, kUnknown = 3 };
State StateOf(const Verdict& verdict);
const char* StateName(State state);

// What the checks look at: the program as installed, the folder a web
// server starts it in, and the deployment values of the environment.
struct CheckTarget {
  std::string program;   // the CGI program's path
  std::string folder;    // its folder, the working folder of a request
  std::string database;  // QUILMARO_DB, or the build's default
  long long max_age;     // seconds after which the database is stale
  // QUILMARO_LOGIN is set, and the login (REMOTE_USER) that the report's
  // POST is made as.
  bool login_bound = false;
  std::string login = {};
  std::string site = {};  // a named site's (--site), empty for the site without a name
};

// What the checks measured, for the performance data; -1 where unknown.
struct Measures {
  std::string any_id;  // an ID the database holds, where it can tell one
  long long rows = -1;     // in the seven tables
  long long age = -1;      // seconds since the database file was written
  double report_seconds = -1;  // the POST of one report, start to exit
};

// A site's name as the maintainer scripts take one: letters, digits, '_'
// and '-'.
bool IsSiteName(const std::string& site);
// The named site as its units serve it: target.folder becomes its templates
// folder, and this process's environment takes the pool unit's values and,
// over them, those of its settings file, read as systemd reads it (the
// caller reads it before giving up root, as systemd does). root, empty or
// a folder, is where the system's files are (--root). The file's lines
// that systemd passes over are verdicts; unknown is why the site cannot be
// read at all.
struct SiteReading {
  std::vector<Verdict> verdicts;
  std::string unknown;
};
SiteReading ReadSite(const std::string& site, const std::string& root, CheckTarget& target);

Verdict CheckProgram(const CheckTarget& target);
Verdict CheckTemplates(const CheckTarget& target);
Verdict CheckHost();
// One line per QUILMARO_* setting, read by the program's own rule: a value
// the program refuses fails as it fails every page.
std::vector<Verdict> CheckSettings();
Verdict CheckSandbox();

// The database opens read-only and holds the seven tables with their
// columns, the collation declared on the institution names; for an Access
// file, through the module beside the program; for PostgreSQL, that libpq
// loads (its tables are read by the POST that follows). Sets any_id and the
// rows of measures.
std::vector<Verdict> CheckDatabase(const CheckTarget& target, Measures& measures);

// A database file's age against target.max_age (the import timer runs
// behind it), and its owner against its folder's: the import, run as the
// folder's owner, cannot replace a database that another user owns. Sets
// the age of measures. Nothing for a PostgreSQL database.
std::vector<Verdict> CheckDatabaseFile(const CheckTarget& target, Measures& measures);

// Runs the program as a web server would, for the form or for a POST of the
// student ID (100000 when empty), and checks that the page ends normally;
// seconds is how long the run took.
Verdict CheckPage(const CheckTarget& target, bool form, const std::string& student_id,
                  double& seconds);

// One run of the program as a CGI server starts it: in its folder, with this
// process's environment and the request's CGI variables (REMOTE_USER login
// when not empty), the body on standard input, standard error a pipe.
struct ProgramRun {
  std::string out, err;
  int status = -1;  // exit status, -1 for a signal or a timeout
};
ProgramRun RunProgram(const CheckTarget& target, const std::string& method, const std::string& body,
                      const std::string& login);

// The guards of the student IDs (docs/privacy.md). The login binding: off,
// or on with a POST that no login gets the login notice. The fail2ban
// jails, as the fail2ban server on PATH says: asked before root drops its
// rights, which the server's socket needs.
Verdict CheckLogin(const CheckTarget& target, const std::string& pattern);
enum class JailState { kActive, kInactive, kMissing };
struct Jail {
  JailState state;
  std::string detail;
};
Jail ProbeJail();
// Holds but when neither the login nor an active jail guards the IDs: then
// a warning.
Verdict CheckJail(const Jail& jail, bool login_bound);

// The version the CGI program carries, or empty text.
std::string ProgramVersion(const std::string& program);
