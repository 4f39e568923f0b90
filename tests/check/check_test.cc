// quilmaro-check against a laid-out program folder: every check holds on a
// good one, and each fault is reported on its own line with exit status 1.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include "support/run_cgi.h"

namespace {

struct Check {
  std::string out;
  int status;
};

Check RunCommand(const std::string& command) {
  Check check{"", -1};
  FILE* pipe = popen(command.c_str(), "r");
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) check.out.append(buffer, n);
  int status = pclose(pipe);
  check.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return check;
}

// Runs quilmaro-check with exactly these QUILMARO_* values.
Check RunCheck(const std::map<std::string, std::string>& env, const std::string& args) {
  std::string command = "env -i PATH=/usr/bin:/bin";
  for (const auto& [k, v] : env) command += " '" + k + "=" + v + "'";
  return RunCommand(command + " " + QUILMARO_CHECK_PATH + " " + args + " 2>&1");
}

// The program folder as a package lays it out, with the sample database.
struct Installed {
  TempDir dir;
  std::string cgi = dir.File("cgi");
  std::string program = cgi + "/quilmaro.exe";
  std::string db = dir.File("ssc.db");
  Installed() {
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
  std::map<std::string, std::string> Env() const {
    return {{"QUILMARO_HOST", "example.edu"}, {"QUILMARO_DB", db}};
  }
  std::string Args() const { return "--program " + program; }
};

bool HasLine(const std::string& out, const std::string& start) {
  return out.rfind(start, 0) == 0 || out.find("\n" + start) != std::string::npos;
}

TEST(QuilmaroCheck, EveryCheckHoldsOnAGoodInstall) {
  Installed site;
  for (const char* db : {"", "mdb"}) {
    auto env = site.Env();
    if (std::string(db) == "mdb") env["QUILMARO_DB"] = FixturePath("ssc-sample.mdb");
    Check check = RunCheck(env, site.Args());
    EXPECT_EQ(check.status, 0) << check.out;
    EXPECT_EQ(check.out.find("FAIL"), std::string::npos) << check.out;
    EXPECT_TRUE(HasLine(check.out, "ok    form       GET gives the form")) << check.out;
    // Any ID of the database with a name: the smallest of six digits.
    EXPECT_TRUE(HasLine(check.out, "ok    report     POST of 100000 gives a report")) << check.out;
  }
  Check chosen = RunCheck(site.Env(), site.Args() + " --id 567890");
  EXPECT_EQ(chosen.status, 0) << chosen.out;
  EXPECT_TRUE(HasLine(chosen.out, "ok    report     POST of 567890 gives a report")) << chosen.out;
}

TEST(QuilmaroCheck, EachFaultFailsItsOwnLine) {
  struct Case {
    const char* what;
    std::function<void(Installed&, std::map<std::string, std::string>&, std::string&)> spoil;
    std::vector<std::string> lines;
  } cases[] = {
      {"database moved away",
       [](Installed& s, auto&, auto&) { rename(s.db.c_str(), (s.db + ".away").c_str()); },
       {"FAIL  database   cannot open ", "FAIL  report     POST of 100000 ended with exit status 1: quilmaro.exe: unexpected-error page: failure 14"}},
      {"no host", [](Installed&, auto& env, auto&) { env.erase("QUILMARO_HOST"); },
       {"FAIL  host       QUILMARO_HOST is not set", "FAIL  form       GET ended with exit status 2"}},
      {"bad scheme", [](Installed&, auto& env, auto&) { env["QUILMARO_SCHEME"] = "ftp"; },
       {"FAIL  host       QUILMARO_SCHEME is \"ftp\""}},
      {"no bottom template",
       [](Installed& s, auto&, auto&) { unlink((s.cgi + "/abajo.html").c_str()); },
       {"FAIL  templates  cannot read ", "FAIL  form       GET ended with exit status 2"}},
      {"top template without header",
       [](Installed& s, auto&, auto&) { WriteFile(s.cgi + "/arriba.html", "<html>\r\n"); },
       {"FAIL  templates  ", "ok    form "}},
      {"no collation, a column missing",
       [](Installed& s, auto&, auto&) {
         std::string sql = "sqlite3 " + s.db + ".plain 'CREATE TABLE alumno (matricula INTEGER, "
                           "nombre_alumno TEXT, carrera TEXT); CREATE TABLE institucion (id "
                           "INTEGER, nombre_institucion TEXT)' && mv " + s.db + ".plain " + s.db;
         ASSERT_EQ(std::system(sql.c_str()), 0);
       },
       {"FAIL  tables     ", "FAIL  collation  institucion.nombre_institucion is not declared"}},
      {"an ID that is no ID", [](Installed&, auto&, std::string& args) { args += " --id 12"; },
       {"FAIL  report     POST of 12 gives a notice"}},
      {"no program", [](Installed& s, auto&, auto&) { unlink(s.program.c_str()); },
       {"FAIL  program  ", "FAIL  form "}},
  };
  for (const Case& c : cases) {
    Installed site;
    auto env = site.Env();
    std::string args = site.Args();
    c.spoil(site, env, args);
    Check check = RunCheck(env, args);
    EXPECT_EQ(check.status, 1) << c.what << "\n" << check.out;
    for (const std::string& line : c.lines)
      EXPECT_TRUE(HasLine(check.out, line)) << c.what << ": " << line << "\n" << check.out;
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
