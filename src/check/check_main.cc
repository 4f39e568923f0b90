// quilmaro-check: tells whether the hours query is ready to serve, for an
// administrator at a terminal and for a monitoring system. It speaks the
// monitoring plugins' convention: the first line begins with the state (OK,
// WARNING, CRITICAL, UNKNOWN), which is also the exit status (0 to 3), and
// carries performance data after '|'; one line per check follows. Run as
// root, it checks with the rights of the web server's user.
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "check/checks.h"
#include "gateway/login_pattern.h"
#include "gateway/request.h"
#include "storage/backends.h"

namespace {

// The import timer runs hourly (deploy/packaged/quilmaro-import.timer); a
// database two days older than that has missed every import since.
constexpr long long kDefaultMaxAge = 3600 + 2 * 86400;

const char kUsage[] =
    "usage: quilmaro-check [--id STUDENT_ID] [--login LOGIN] [--program PATH] [--user NAME]\n"
    "                      [--max-age AGE] [--site SITE [--root DIR]]\n"
    "Checks that the hours query is ready to serve: the program, its templates, the\n"
    "host name, the database (read-only, the seven tables and their columns, the\n"
    "collation, its age and owner), the sandbox, and the readers an Access file or\n"
    "PostgreSQL needs; then it runs the program once for the form and once for a POST\n"
    "of STUDENT_ID (default: an ID the database holds) and checks that each page ends\n"
    "normally. It tells whether the student IDs are guarded: the login binding\n"
    "(QUILMARO_LOGIN; a POST without a login must get the login notice) and the\n"
    "fail2ban jails (asked of the fail2ban server as root), and warns when neither is.\n"
    "\n"
    "The first line is the state, as monitoring plugins give it, with performance\n"
    "data (the database's age, its rows, the seconds of one report); one line per\n"
    "check follows. Exit status 0 OK, 1 WARNING (pages served, something to fix),\n"
    "2 CRITICAL (pages fail), 3 UNKNOWN (the check could not run).\n"
    "\n"
    "Give it the QUILMARO_* values the web server gives the program, for instance:\n"
    "  QUILMARO_HOST=www.example.edu quilmaro-check\n"
    "Run as root, it checks as the web server's user (www-data).\n"
    "\n"
    "With --site, it checks a named site as quilmaro-fastcgi@SITE.service serves it:\n"
    "in its templates folder " QUILMARO_TEMPLATE_DIR "/SITE, with the unit's values\n"
    "(QUILMARO_DB " QUILMARO_DB_DIR "/SITE.db) and over them those of\n"
    "" QUILMARO_DEFAULT_FILE "-SITE, read as systemd reads it; these take the place\n"
    "of the environment's values of the same names.\n"
    "\n"
    "  --id ID        the student ID to post\n"
    "  --login LOGIN  with QUILMARO_LOGIN, the login (REMOTE_USER) to post as: by\n"
    "                 default the ID itself where the expression takes it whole;\n"
    "                 the ID to post is then the login's\n"
    "  --program PATH the CGI program (default " QUILMARO_CGI_PROGRAM ")\n"
    "  --user NAME    the user to check as when run as root (default www-data)\n"
    "  --max-age AGE  warn when the database is older: seconds, or with a unit\n"
    "                 (90m, 49h, 3d); default 49h, the import timer's hour and two days\n"
    "  --site SITE    check the named site SITE\n"
    "  --root DIR     with --site, the system's files (the program, the site's\n"
    "                 settings, templates and database) are under DIR\n"
    "  --version      the versions of this check, of the program and of SQLite\n"
    "  --help         this text\n";

int Unknown(const std::string& why) {
  std::printf("UNKNOWN: %s\n", why.c_str());
  return static_cast<int>(State::kUnknown);
}

// "3600", "90m", "49h", "3d"; -1 for anything else.
long long ParseAge(const std::string& text) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return -1;
  size_t end = 0;
  long long value = 0;
  try {
    value = std::stoll(text, &end);
  } catch (const std::exception&) {
    return -1;
  }
  std::string unit = text.substr(end);
  long long scale = unit == "" || unit == "s" ? 1 : unit == "m" ? 60 : unit == "h" ? 3600
                    : unit == "d"            ? 86400 : 0;
  if (scale == 0 || value > 100LL * 365 * 86400) return -1;
  return value * scale;
}

// Root checks with the rights of the web server's user: a database or a
// template that user may not read fails here as it fails for the server.
// Returns empty text, or why it cannot.
std::string BecomeUser(const std::string& name) {
  if (geteuid() != 0) {
    const passwd* self = getpwuid(geteuid());
    return name.empty() || (self && name == self->pw_name)
               ? ""
               : "only root can check as " + name + "; run it as root or as " + name;
  }
  std::string user = name.empty() ? "www-data" : name;
  const passwd* entry = getpwnam(user.c_str());
  if (!entry) return "cannot check as " + user + ": no such user (--user chooses another)";
  if (entry->pw_uid == 0) return "";
  if (initgroups(entry->pw_name, entry->pw_gid) != 0 || setgid(entry->pw_gid) != 0 ||
      setuid(entry->pw_uid) != 0)
    return "cannot become " + user + ": " + std::strerror(errno);
  return "";
}

std::string PerfData(const Measures& m, long long max_age) {
  auto value = [](long long v) { return v < 0 ? std::string("U") : std::to_string(v); };
  char report[32] = "U";
  if (m.report_seconds >= 0) std::snprintf(report, sizeof report, "%.3fs", m.report_seconds);
  return "age=" + value(m.age) + (m.age < 0 ? "" : "s") + ";" + std::to_string(max_age) +
         ";;0 rows=" + value(m.rows) + ";;;0 report=" + report + ";;;0";
}

}  // namespace

int main(int argc, char** argv) {
  CheckTarget target{QUILMARO_CGI_PROGRAM, "", "", kDefaultMaxAge};
  std::string id, user, site, root;
  bool version = false, program_given = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--version") {
      version = true;
    } else if ((arg == "--id" || arg == "--program" || arg == "--user" || arg == "--login" ||
                arg == "--site" || arg == "--root") &&
               i + 1 < argc) {
      (arg == "--id"      ? id
       : arg == "--user"  ? user
       : arg == "--login" ? target.login
       : arg == "--site"  ? site
       : arg == "--root"  ? root
                          : target.program) = argv[++i];
      program_given |= arg == "--program";
    } else if (arg == "--max-age" && i + 1 < argc && (target.max_age = ParseAge(argv[++i])) >= 0) {
    } else {
      std::fputs(kUsage, stderr);
      return Unknown("wrong argument: " + arg);
    }
  }
  // The site's name makes paths: the maintainer scripts' names alone.
  if (!site.empty() && !IsSiteName(site))
    return Unknown("wrong argument: --site " + site + " (a site's name is letters, digits, '_' and '-')");
  if (!root.empty() && (site.empty() || root[0] != '/'))
    return Unknown("wrong argument: --root " + root + " (an absolute folder, with --site)");
  if (root == "/") root.clear();
  if (!program_given) target.program = root + target.program;
  if (version) {
    std::string program = ProgramVersion(target.program);
    std::printf("quilmaro-check %s\n%s %s\n", QUILMARO_VERSION, target.program.c_str(),
                program.empty() ? "(not found: --program PATH names the program to check)"
                                : program.c_str());
    for (const Backend* backend : Backends())
      if (backend->library_version)
        std::printf("%s %s\n", backend->name, backend->library_version());
    return 0;
  }
  // The fail2ban server answers root alone; systemd reads a site's
  // settings as root.
  Jail jail = ProbeJail();
  SiteReading reading;
  if (!site.empty()) {
    reading = ReadSite(site, root, target);
    if (!reading.unknown.empty()) return Unknown(reading.unknown);
  }
  std::string refused = BecomeUser(user);
  if (!refused.empty()) return Unknown(refused);
  const passwd* self = getpwuid(geteuid());
  std::string as = self ? self->pw_name : std::to_string(geteuid());

  size_t slash = target.program.rfind('/');
  if (site.empty()) target.folder = slash == std::string::npos ? "." : target.program.substr(0, slash);
  DeploymentSettings settings = ReadDeploymentSettings(ProcessVariables());  // as the program reads them
  target.database = settings.database;
  target.login_bound = !settings.login.empty();

  Measures measures;
  std::vector<Verdict> verdicts = std::move(reading.verdicts);
  for (Verdict v : {CheckProgram(target), CheckTemplates(target), CheckHost()})
    verdicts.push_back(std::move(v));
  for (Verdict& v : CheckSettings()) verdicts.push_back(std::move(v));
  for (Verdict& v : CheckDatabase(target, measures)) verdicts.push_back(std::move(v));
  for (Verdict& v : CheckDatabaseFile(target, measures)) verdicts.push_back(std::move(v));
  verdicts.push_back(CheckSandbox());
  double form_seconds = 0;
  verdicts.push_back(CheckPage(target, true, "", form_seconds));
  if (id.empty()) id = measures.any_id;
  if (id.empty()) id = "100000";  // without an ID of the database, one of six digits
  // Bound to the login, the report is the login's own: the ID it takes,
  // or the ID as its own login where the expression takes that whole.
  if (target.login_bound) {
    if (!target.login.empty()) {
      if (std::optional<std::string> own = LoginStudentId(settings.login, target.login)) id = *own;
    } else if (LoginStudentId(settings.login, id) == id) {
      target.login = id;
    }
  }
  verdicts.push_back(CheckPage(target, false, id, measures.report_seconds));
  verdicts.push_back(CheckLogin(target, settings.login));
  verdicts.push_back(CheckJail(jail, target.login_bound));

  State state = State::kOk;
  std::vector<const Verdict*> failed;
  for (const Verdict& v : verdicts) {
    if (StateOf(v) > state) state = StateOf(v);
    if (!v.holds) failed.push_back(&v);
  }
  // The worst failure first: a monitoring system shows this line alone.
  std::string summary;
  if (failed.empty()) {
    summary = "all " + std::to_string(verdicts.size()) + " checks hold";
  } else {
    const Verdict* worst = failed[0];
    for (const Verdict* v : failed)
      if (StateOf(*v) > StateOf(*worst)) worst = v;
    summary = worst->what + ": " + worst->detail;
    if (failed.size() > 1) {
      summary += "; " + std::to_string(failed.size() - 1) + " more:";
      for (const Verdict* v : failed)
        if (v != worst) summary += " " + v->what;
    }
  }
  for (char& c : summary)
    if (c == '|') c = '/';  // what follows '|' is the performance data
  std::printf("%s: %s (as %s) | %s\n", StateName(state), summary.c_str(), as.c_str(),
              PerfData(measures, target.max_age).c_str());
  for (const Verdict& v : verdicts)
    std::printf("%-4s  %-10s %s\n", v.holds ? "ok" : v.warning ? "WARN" : "FAIL", v.what.c_str(),
                v.detail.c_str());
  return static_cast<int>(state);
}
