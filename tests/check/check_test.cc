// quilmaro-check against a laid-out program folder: every check holds on a
// good one, and each fault is reported on its own line, with the state of
// the monitoring convention on the first line and as the exit status.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <pwd.h>

#include <cstdio>
#include <ctime>
#include <functional>
#include <regex>

#include "check/run_check.h"
#include "support/run_cgi.h"

namespace {

// The program folder as a package lays it out, with the sample database.
struct Installed {
  TempDir dir;
  std::string cgi = dir.File("cgi");
  std::string program = cgi + "/quilmaro.exe";
  std::string db = dir.File("ssc.db");
  Installed() {
    // Readable by the web server's user, which root checks as.
    chmod(dir.path().c_str(), 0755);
    mkdir(cgi.c_str(), 0755);
    std::string build = QuilmaroExe().substr(0, QuilmaroExe().rfind('/'));
    std::string fixtures = FixturePath("");
    std::string command = "cp " + build + "/quilmaro.exe " + build + "/quilmaro-full.exe " + build +
                          "/quilmaro-access.so " + fixtures + "/../../deploy/templates/arriba.html " +
                          fixtures + "/../../deploy/templates/abajo.html " + cgi + " && " +
                          QuilmaroImport() + " " + FixturePath("ssc-sample.sql") + " " + db +
                          " 2>/dev/null";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("cannot lay out " + cgi);
  }
  // The login bound to the ID, so that the site counts as guarded whatever
  // this machine's fail2ban says (the guards' own test has both ways).
  std::map<std::string, std::string> Env() const {
    return {{"QUILMARO_HOST", "example.edu"}, {"QUILMARO_DB", db}, {"QUILMARO_LOGIN", "^([0-9]{6})$"}};
  }
  std::string Args() const { return "--program " + program; }
};

// Whom the check runs as: root drops to www-data.
std::string CheckedAs() {
  if (geteuid() == 0) return "www-data";
  const passwd* self = getpwuid(geteuid());
  return self ? self->pw_name : "";
}

// The first line: the state, the summary, whom it checked as, and the
// performance data of the monitoring convention.
const std::regex kOkLine(
    "OK: all (2[0-3]) checks hold \\(as [^)]+\\) \\| age=[0-9]+s;176400;;0 rows=1434;;;0 "
    "report=[0-9]+\\.[0-9]{3}s;;;0");

TEST(QuilmaroCheck, EveryCheckHoldsOnAGoodInstall) {
  Installed site;
  for (const char* db : {"", "mdb"}) {
    auto env = site.Env();
    if (std::string(db) == "mdb") env["QUILMARO_DB"] = FixturePath("ssc-sample.mdb");
    Check check = RunCheck(env, site.Args());
    EXPECT_EQ(check.status, 0) << check.out;
    EXPECT_TRUE(std::regex_match(FirstLine(check.out), kOkLine)) << check.out;
    EXPECT_NE(FirstLine(check.out).find("(as " + CheckedAs() + ")"), std::string::npos);
    EXPECT_EQ(check.out.find("FAIL"), std::string::npos) << check.out;
    EXPECT_EQ(check.out.find("WARN"), std::string::npos) << check.out;
    EXPECT_TRUE(HasLine(check.out, "ok    form       GET gives the form")) << check.out;
    // One line per setting, given or not.
    EXPECT_TRUE(HasLine(check.out, "ok    setting    QUILMARO_HOST=example.edu\n")) << check.out;
    EXPECT_TRUE(HasLine(check.out, "ok    setting    QUILMARO_TIME_LIMIT unset: the build's default holds\n"))
        << check.out;
    // Any ID of the database with a name: the smallest of six digits.
    EXPECT_TRUE(HasLine(check.out, "ok    report     POST of 100000 gives a report")) << check.out;
  }
  Check chosen = RunCheck(site.Env(), site.Args() + " --id 567890");
  EXPECT_EQ(chosen.status, 0) << chosen.out;
  EXPECT_TRUE(HasLine(chosen.out, "ok    report     POST of 567890 gives a report")) << chosen.out;
}

TEST(QuilmaroCheck, EachFaultFailsItsOwnLine) {
  const bool root = geteuid() == 0;
  struct Case {
    const char* what;
    std::function<void(Installed&, std::map<std::string, std::string>&, std::string&)> spoil;
    std::vector<std::string> lines;
    int state;  // the exit status: 1 WARNING, 2 CRITICAL
    std::string first;  // how the first line begins
    bool needs_root = false;
  } cases[] = {
      {"database moved away",
       [](Installed& s, auto&, auto&) { rename(s.db.c_str(), (s.db + ".away").c_str()); },
       {"FAIL  database   cannot open ", "FAIL  report     POST of 100000 ended with exit status 1: quilmaro.exe: unexpected-error page: failure 14"},
       2, "CRITICAL: database: cannot open "},
      {"no host", [](Installed&, auto& env, auto&) { env.erase("QUILMARO_HOST"); },
       {"FAIL  host       QUILMARO_HOST is not set", "FAIL  form       GET ended with exit status 2"},
       2, "CRITICAL: host: QUILMARO_HOST is not set"},
      {"bad scheme", [](Installed&, auto& env, auto&) { env["QUILMARO_SCHEME"] = "ftp"; },
       {"FAIL  host       QUILMARO_SCHEME is \"ftp\"", "FAIL  setting    QUILMARO_SCHEME is \"ftp\""},
       2, "CRITICAL: host: "},
      // A setting the program refuses has a line of its own, by the
      // program's rule, besides the pages it fails.
      {"time limit with a unit", [](Installed&, auto& env, auto&) { env["QUILMARO_TIME_LIMIT"] = "30s"; },
       {"FAIL  setting    QUILMARO_TIME_LIMIT is \"30s\", not a whole number of seconds from 1 to "
        "3600. The program refuses it: every page fails.",
        "FAIL  form       GET ended with exit status", "ok    setting    QUILMARO_MAX_BODY unset"},
       2, "CRITICAL: setting: QUILMARO_TIME_LIMIT is \"30s\""},
      {"two bad settings",
       [](Installed&, auto& env, auto&) {
         env["QUILMARO_MAX_BODY"] = "1M";
         env["QUILMARO_SLOW_REQUEST"] = "-1";
       },
       {"FAIL  setting    QUILMARO_MAX_BODY is \"1M\"", "FAIL  setting    QUILMARO_SLOW_REQUEST is \"-1\""},
       2, "CRITICAL: setting: QUILMARO_MAX_BODY"},
      {"no bottom template",
       [](Installed& s, auto&, auto&) { unlink((s.cgi + "/abajo.html").c_str()); },
       {"FAIL  templates  cannot read ", "FAIL  form       GET ended with exit status 2"}, 2,
       "CRITICAL: templates: cannot read "},
      {"top template without header",
       [](Installed& s, auto&, auto&) { WriteFile(s.cgi + "/arriba.html", "<html>\r\n"); },
       {"FAIL  templates  ", "ok    form "}, 2, "CRITICAL: templates: "},
      {"no collation, a column missing",
       [](Installed& s, auto&, auto&) {
         std::string sql = "sqlite3 " + s.db + ".plain 'CREATE TABLE alumno (matricula INTEGER, "
                           "nombre_alumno TEXT, carrera TEXT); CREATE TABLE institucion (id "
                           "INTEGER, nombre_institucion TEXT)' && mv " + s.db + ".plain " + s.db;
         ASSERT_EQ(std::system(sql.c_str()), 0);
       },
       {"FAIL  tables     ", "WARN  collation  institucion.nombre_institucion is not declared"}, 2,
       "CRITICAL: tables: "},
      {"an ID that is no ID", [](Installed&, auto&, std::string& args) { args += " --id 12"; },
       {"FAIL  report     POST of 12 gives a notice"}, 2, "CRITICAL: report: POST of 12"},
      {"no program", [](Installed& s, auto&, auto&) { unlink(s.program.c_str()); },
       {"FAIL  program  ", "FAIL  form "}, 2, "CRITICAL: program: "},
      // The imports stopped: the pages are served, from old data.
      {"stale database", [](Installed& s, auto&, auto&) { SetAge(s.db, 3 * 86400); },
       {"WARN  age        "}, 1, "WARNING: age: "},
      // What passes for root fails for the web server's user, which root
      // checks as.
      {"database root alone may read",
       [](Installed& s, auto&, auto&) { ASSERT_EQ(chmod(s.db.c_str(), 0600), 0); },
       {"FAIL  database   cannot open ", "FAIL  report     POST of 100000 ended with exit status 1"},
       2, "CRITICAL: database: cannot open ", true},
      {"database the web server's user may write",
       [](Installed& s, auto&, auto&) { ASSERT_EQ(chown(s.db.c_str(), 33, 33), 0); },
       {"WARN  database   "}, 1, "WARNING: database: ", true},
      // An import run by hand as root in the import user's folder: the
      // timer's imports fail from then on.
      {"database of root's in the import user's folder",
       [](Installed& s, auto&, auto&) {
         ASSERT_EQ(chown(s.dir.path().c_str(), 65534, 33), 0);
       },
       {"WARN  owner      "}, 1, "WARNING: owner: ", true},
  };
  for (const Case& c : cases) {
    if (c.needs_root && !root) continue;
    Installed site;
    auto env = site.Env();
    std::string args = site.Args();
    c.spoil(site, env, args);
    Check check = RunCheck(env, args);
    EXPECT_EQ(check.status, c.state) << c.what << "\n" << check.out;
    EXPECT_EQ(FirstLine(check.out).rfind(c.first, 0), 0u) << c.what << "\n" << check.out;
    EXPECT_NE(FirstLine(check.out).find(" | age="), std::string::npos) << check.out;
    for (const std::string& line : c.lines)
      EXPECT_TRUE(HasLine(check.out, line)) << c.what << ": " << line << "\n" << check.out;
  }
}

// The age past which the database is stale: by default the import timer's
// period and two days; --max-age sets it.
TEST(QuilmaroCheck, TheDatabaseIsStaleTwoDaysPastTheTimersPeriod) {
  std::string timer = ReadFileBytes(FixturePath("") + "/../../deploy/packaged/quilmaro-import.timer");
  std::smatch calendar;
  ASSERT_TRUE(std::regex_search(timer, calendar, std::regex("OnCalendar=(\\w+)")));
  const std::map<std::string, long long> periods = {
      {"hourly", 3600}, {"daily", 86400}, {"weekly", 7 * 86400}};
  ASSERT_TRUE(periods.count(calendar[1])) << "a new period for the timer: " << calendar[1];
  const long long limit = periods.at(calendar[1]) + 2 * 86400;

  Installed site;
  struct Case {
    long long age;
    std::string options;
    int state;
  } cases[] = {
      {limit - 120, "", 0},
      {limit + 120, "", 1},
      {limit - 120, " --max-age 1h", 1},
      {5000, " --max-age 90m", 0},
      {5000, " --max-age 80m", 1},
      {5000, " --max-age 2d", 0},
      {5000, " --max-age 6000", 0},
  };
  for (const Case& c : cases) {
    SetAge(site.db, c.age);
    Check check = RunCheck(site.Env(), site.Args() + c.options);
    EXPECT_EQ(check.status, c.state) << c.age << c.options << "\n" << check.out;
    std::smatch age;
    ASSERT_TRUE(std::regex_search(check.out, age, std::regex(" \\| age=([0-9]+)s;")));
    EXPECT_NEAR(std::stoll(age[1]), c.age, 5) << check.out;
  }
  // An Access file read directly is the office's: old is no fault.
  TempDir office;
  std::string mdb = office.File("ssc.mdb");
  chmod(office.path().c_str(), 0755);
  WriteFile(mdb, ReadFileBytes(FixturePath("ssc-sample.mdb")));
  chmod(mdb.c_str(), 0644);
  SetAge(mdb, 30 * 86400);
  auto env = site.Env();
  env["QUILMARO_DB"] = mdb;
  Check direct = RunCheck(env, site.Args());
  EXPECT_EQ(direct.status, 0) << direct.out;
  EXPECT_TRUE(HasLine(direct.out, "ok    age        " + mdb + " was saved 30 d 0 h ago (read "
                                                            "directly, not imported)"))
      << direct.out;

  SetAge(site.db, limit + 120);
  EXPECT_TRUE(HasLine(RunCheck(site.Env(), site.Args()).out, "WARN  age        " + site.db +
                                                             " was written 2 d 1 h ago, more "
                                                             "than 2 d 1 h (--max-age): the "
                                                             "imports stopped"));
}

// A fail2ban of the test's own: a copy of the system's configuration with
// the shipped filter and jails alone, its socket and database in a folder
// of its own, banning with the dummy action (the test never touches a
// firewall); and a fail2ban-client on a PATH of its own that asks it.
struct PrivateFail2ban {
  TempDir dir;
  std::string bin = dir.File("bin");
  std::string conf = dir.File("conf");
  PrivateFail2ban() {
    std::string deploy = FixturePath("") + "/../../deploy/fail2ban/";
    std::string command =
        "cp -r /etc/fail2ban " + conf + " && rm -f " + conf + "/jail.d/* && cp " + deploy +
        "quilmaro.filter.conf " + conf + "/filter.d/quilmaro.conf && sed 's|^logpath .*|logpath = " +
        dir.File("error.log") + "|; /^ *\\/var\\/log/d' " + deploy + "quilmaro.jail.conf > " + conf +
        "/jail.d/quilmaro.conf && touch " + dir.File("error.log") + " && mkdir " + bin;
    if (std::system(command.c_str()) != 0) throw std::runtime_error("cannot copy /etc/fail2ban");
    WriteFile(conf + "/fail2ban.local", "[Definition]\nlogtarget = " + dir.File("f2b.log") +
                                            "\nsocket = " + dir.File("f2b.sock") + "\npidfile = " +
                                            dir.File("f2b.pid") + "\ndbfile = :memory:\n");
    WriteFile(conf + "/jail.d/zz-test.local",
              "[DEFAULT]\nbanaction = dummy\nbanaction_allports = dummy\n");
    WriteFile(bin + "/fail2ban-client", "#!/bin/sh\nexec /usr/bin/fail2ban-client -c " + conf + " \"$@\"\n");
    chmod((bin + "/fail2ban-client").c_str(), 0755);
  }
  ~PrivateFail2ban() { Stop(); }
  bool Start() { return RunCommand(bin + "/fail2ban-client start 2>&1").status == 0; }
  void Stop() { RunCommand(bin + "/fail2ban-client stop >/dev/null 2>&1"); }
};

// The login binding and the jails each have their line; neither guarding
// the IDs is a warning, either one is not.
TEST(QuilmaroCheck, TheGuardsOfTheStudentIdsHaveTheirLines) {
  if (access("/usr/bin/fail2ban-client", X_OK) != 0) GTEST_SKIP() << "fail2ban missing: scripts/install-deps --test";
  Installed site;
  PrivateFail2ban fail2ban;
  TempDir empty;
  auto unbound = site.Env();
  unbound.erase("QUILMARO_LOGIN");
  const std::string off = "ok    login      off: any student ID may be looked up (QUILMARO_LOGIN unset)";
  const std::string on = "ok    login      on: a student may look up their own ID alone "
                         "(QUILMARO_LOGIN ^([0-9]{6})$); a POST without a login gets the login notice";
  const bool root = geteuid() == 0;
  const std::string inactive = root ? "inactive: quilmaro: " : "inactive as far as this user can tell";
  struct Case {
    const char* what;
    bool bound;
    std::string path;     // where fail2ban-client is looked for
    bool running;
    std::string jail;     // how the jail's line begins
    int state;
  } cases[] = {
      {"neither: fail2ban missing", false, empty.path(), false, "WARN  jail       fail2ban missing", 1},
      {"the login alone", true, empty.path(), false, "ok    jail       fail2ban missing", 0},
      {"neither: fail2ban stopped", false, fail2ban.bin, false, "WARN  jail       " + inactive, 1},
      {"the login, fail2ban stopped", true, fail2ban.bin, false, "ok    jail       " + inactive, 0},
      {"the jail alone", false, fail2ban.bin, true,
       root ? "ok    jail       active: quilmaro (0 banned), quilmaro-journal (0 banned)"
            : "WARN  jail       " + inactive,
       root ? 0 : 1},
  };
  for (const Case& c : cases) {
    if (c.running) {
      ASSERT_TRUE(fail2ban.Start()) << ReadFileBytes(fail2ban.dir.File("f2b.log"));
    }
    auto env = c.bound ? site.Env() : unbound;
    env["PATH"] = c.path + ":/usr/bin:/bin";
    if (c.path == empty.path()) env["PATH"] = c.path;
    Check check = RunCheck(env, site.Args());
    if (c.running) fail2ban.Stop();
    EXPECT_EQ(check.status, c.state) << c.what << "\n" << check.out;
    EXPECT_TRUE(HasLine(check.out, c.bound ? on : off)) << c.what << "\n" << check.out;
    EXPECT_TRUE(HasLine(check.out, c.jail)) << c.what << "\n" << check.out;
    if (c.state == 1) {
      EXPECT_EQ(FirstLine(check.out).rfind("WARNING: jail: ", 0), 0u) << check.out;
      EXPECT_NE(check.out.find("anyone may read every student's hours"), std::string::npos);
    }
    // The report is posted as the login whose ID it is.
    EXPECT_TRUE(HasLine(check.out, "ok    report     POST of 100000 gives a report")) << c.what << "\n" << check.out;
  }
  // A login of another form is given; the report is then its ID's.
  auto directory = site.Env();
  directory["QUILMARO_LOGIN"] = "^a([0-9]{6})@alumnos[.]example[.]edu$";
  Check named = RunCheck(directory, site.Args() + " --login a123456@alumnos.example.edu");
  EXPECT_EQ(named.status, 0) << named.out;
  EXPECT_TRUE(HasLine(named.out, "ok    report     POST of 123456 gives a report")) << named.out;
  Check unnamed = RunCheck(directory, site.Args());
  EXPECT_EQ(unnamed.status, 2) << unnamed.out;
  EXPECT_TRUE(HasLine(unnamed.out, "FAIL  report     POST of 100000 gives a notice, not a report: "
                                   "is the ID six digits, and --login that student's login?"))
      << unnamed.out;
}

// A check that cannot run says UNKNOWN, exit 3, and never OK.
TEST(QuilmaroCheck, WhatCannotBeCheckedIsUnknown) {
  Installed site;
  struct Case {
    std::string args;
    std::string first;
  } cases[] = {
      {" --max-age soon", "UNKNOWN: wrong argument: --max-age"},
      {" --max-age 5y", "UNKNOWN: wrong argument: --max-age"},
      {" --frobnicate", "UNKNOWN: wrong argument: --frobnicate"},
      {" --user no-such-user-here",
       geteuid() == 0 ? "UNKNOWN: cannot check as no-such-user-here: no such user"
                      : "UNKNOWN: only root can check as no-such-user-here"},
  };
  for (const Case& c : cases) {
    Check check = RunCommand("env -i PATH=/usr/bin:/bin QUILMARO_HOST=example.edu QUILMARO_DB=" +
                             site.db + " " + QUILMARO_CHECK_PATH + " " + site.Args() + c.args +
                             " 2>/dev/null");
    EXPECT_EQ(check.status, 3) << c.args << "\n" << check.out;
    EXPECT_EQ(check.out.rfind(c.first, 0), 0u) << check.out;
    EXPECT_EQ(check.out.find('\n'), check.out.size() - 1) << check.out;
  }
}

TEST(QuilmaroCheck, VersionAndHelpGoToStandardOutput) {
  Installed site;
  Check version = RunCheck({}, "--version " + site.Args());
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("quilmaro-check " QUILMARO_TEST_VERSION "\n" + site.program +
                                  " " QUILMARO_TEST_VERSION "\nSQLite 3.",
                              0),
            0u)
      << version.out;
  // A program it cannot find (a build with another prefix, where the
  // default path holds nothing): the line says how to name one.
  Check elsewhere = RunCheck({}, "--version --program " + site.dir.File("nothing/quilmaro.exe"));
  EXPECT_EQ(elsewhere.status, 0);
  EXPECT_NE(elsewhere.out.find("\n" + site.dir.File("nothing/quilmaro.exe") +
                               " (not found: --program PATH names the program to check)\n"),
            std::string::npos)
      << elsewhere.out;
  Check help = RunCheck({}, "--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("usage: quilmaro-check", 0), 0u) << help.out;
  // Standard output alone, exit 0.
  Check import_version = RunCommand(QuilmaroImport() + " --version 2>/dev/null");
  EXPECT_EQ(import_version.out, "quilmaro-import " QUILMARO_TEST_VERSION "\n");
  EXPECT_EQ(import_version.status, 0);
  Check import_help = RunCommand(QuilmaroImport() + " --help 2>/dev/null");
  EXPECT_EQ(import_help.out.rfind("usage: quilmaro-import", 0), 0u) << import_help.out;
  EXPECT_EQ(import_help.status, 0);
  EXPECT_EQ(RunCommand(QuilmaroImport() + " 2>&1").status, 2);
}

}  // namespace
