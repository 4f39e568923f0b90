// quilmaro-check --site against a named site laid out under a root of its
// own, as the package and the administration guide lay one out: the site
// is checked in its templates folder, with its pool unit's values and its
// settings file over them, and each fault of the site has its line.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "check/run_check.h"
#include "support/run_cgi.h"

namespace {

// The site "north" under a root of its own: the program in its folder,
// whose templates are the site without a name's; the site's templates
// (marked) in TEMPLATE_DIR/north, its database DB_DIR/north.db, its
// settings DEFAULT_FILE-north.
struct SiteRoot {
  TempDir dir;
  std::string root = dir.path();
  std::string cgi = root + "/cgi";
  std::string program = cgi + "/quilmaro.exe";
  std::string templates = root + QUILMARO_TEST_TEMPLATE_DIR "/north";
  std::string db = root + QUILMARO_TEST_DB_DIR "/north.db";
  std::string settings = root + QUILMARO_TEST_DEFAULT_FILE "-north";
  SiteRoot() {
    std::string build = QuilmaroExe().substr(0, QuilmaroExe().rfind('/'));
    std::string deploy = FixturePath("") + "/../../deploy/templates/";
    std::string folders = cgi + " " + templates + " " + root + QUILMARO_TEST_DB_DIR + " " +
                          settings.substr(0, settings.rfind('/'));
    std::string command = "mkdir -p " + folders + " && cp " + build + "/quilmaro.exe " + build +
                          "/quilmaro-full.exe " + build + "/quilmaro-access.so " + deploy +
                          "arriba.html " + deploy + "abajo.html " + cgi + " && cp " + deploy +
                          "arriba.html " + deploy + "abajo.html " + templates + " && " +
                          QuilmaroImport() + " " + FixturePath("ssc-sample.sql") + " " + db +
                          " 2>/dev/null";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("cannot lay out " + root);
    WriteFile(templates + "/abajo.html", ReadFileBytes(templates + "/abajo.html") + "<!-- north -->\r\n");
    // The login bound, so that the jail's line holds whatever this
    // machine's fail2ban says.
    WriteFile(settings, "# the north campus\nQUILMARO_HOST=north.example.edu\nQUILMARO_LOGIN='^([0-9]{6})$'\n");
    // Readable by the web server's user, which root checks as.
    std::system(("chmod -R a+rX " + root).c_str());
  }
  std::string Args() const { return "--site north --root " + root + " --program " + program; }
};

// The pool unit's line KEY=..., the site's name in place of %i.
std::vector<std::string> UnitValues(const std::string& unit, const std::string& key) {
  std::vector<std::string> values;
  std::regex line("(^|\n)" + key + "=([^\n]*)");
  for (std::sregex_iterator m(unit.begin(), unit.end(), line), end; m != end; ++m)
    values.push_back(std::regex_replace((*m)[2].str(), std::regex("%i"), "north"));
  return values;
}

TEST(QuilmaroCheckSite, ANamedSiteIsCheckedAsItsPoolServesIt) {
  SiteRoot site;
  // The environment's database is the site's to replace; a value the site
  // does not set is the environment's, as the web server passes it.
  std::map<std::string, std::string> env = {{"QUILMARO_DB", "/nowhere/ssc.db"},
                                            {"QUILMARO_ADMIN", "webmaster@example.edu"}};
  Check check = RunCheck(env, site.Args());
  EXPECT_EQ(check.status, 0) << check.out;
  EXPECT_EQ(FirstLine(check.out).rfind("OK: all ", 0), 0u) << check.out;
  for (const std::string& line : std::vector<std::string>{
        "ok    site       north: 2 values from " + site.settings + " over its unit's, its templates in " +
            site.templates + "\n",
        "ok    templates  " + site.templates + "/arriba.html (",
        "ok    setting    QUILMARO_HOST=north.example.edu\n",
        "ok    setting    QUILMARO_DB=" + site.db + "\n",
        "ok    setting    QUILMARO_ADMIN=webmaster@example.edu\n",
        "ok    setting    QUILMARO_LOGIN=^([0-9]{6})$\n",
        // The pages come out between the site's own templates.
        "ok    form       GET gives the form", "ok    report     POST of 100000 gives a report"})
    EXPECT_TRUE(HasLine(check.out, line)) << line << "\n" << check.out;

  // The paths and values the check takes are the built unit's.
  std::string unit = ReadFileBytes(QUILMARO_TEST_SITE_UNIT);
  ASSERT_FALSE(unit.empty()) << "no " QUILMARO_TEST_SITE_UNIT;
  EXPECT_EQ(UnitValues(unit, "WorkingDirectory"),
            std::vector<std::string>{QUILMARO_TEST_TEMPLATE_DIR "/north"});
  EXPECT_EQ(UnitValues(unit, "EnvironmentFile"),
            std::vector<std::string>{"-" QUILMARO_TEST_DEFAULT_FILE "-north"});
  int settings = 0;
  for (std::string value : UnitValues(unit, "Environment")) {
    std::string name = value.substr(0, value.find('='));
    if (!HasLine(check.out, "ok    setting    " + name)) continue;  // no setting of the program's
    ++settings;
    if (name == "QUILMARO_DB") value = "QUILMARO_DB=" + site.root + value.substr(name.size() + 1);
    EXPECT_TRUE(HasLine(check.out, "ok    setting    " + value + "\n")) << value << "\n" << check.out;
  }
  EXPECT_GE(settings, 1) << unit;

  // Without --site, the site without a name, in the program's folder, as
  // before.
  Check unnamed = RunCheck({{"QUILMARO_HOST", "example.edu"}, {"QUILMARO_DB", site.db}},
                           "--program " + site.program);
  EXPECT_TRUE(HasLine(unnamed.out, "ok    templates  " + site.cgi + "/arriba.html (")) << unnamed.out;
  EXPECT_EQ(unnamed.out.find(" site "), std::string::npos) << unnamed.out;
}

TEST(QuilmaroCheckSite, EachFaultOfASiteHasItsLine) {
  const bool root = geteuid() == 0;
  struct Case {
    const char* what;
    std::string settings;  // the file's text; "-" for no file
    std::function<void(SiteRoot&)> spoil;
    std::vector<std::string> lines;  // each with the root's path as {}
    int state;
    std::string first;
  } cases[] = {
      // The pool starts without it (EnvironmentFile=-), the import does not.
      {"no settings file", "-", nullptr,
       {"WARN  site       north: no {}" QUILMARO_TEST_DEFAULT_FILE "-north: the pool serves with "
        "its unit's values alone, and quilmaro-import@north.service does not start",
        "ok    setting    QUILMARO_HOST=environment.example.edu"},
       1, "WARNING: site: north: no "},
      // A shell's file is not systemd's: these lines set nothing.
      {"lines systemd passes over",
       "QUILMARO_HOST=north.example.edu\nexport QUILMARO_ADMIN=it@example.edu\nQUILMARO_TIME_LIMIT 30\n",
       nullptr,
       {"WARN  site       {}" QUILMARO_TEST_DEFAULT_FILE "-north:2: \"export QUILMARO_ADMIN\" is no "
        "variable's name: systemd passes over the line",
        "WARN  site       {}" QUILMARO_TEST_DEFAULT_FILE "-north:3: no '=' in \"QUILMARO_TIME_LIMIT 30\": "
        "systemd passes over the line",
        "ok    setting    QUILMARO_ADMIN unset", "ok    setting    QUILMARO_TIME_LIMIT unset",
        "ok    site       north: 1 values from "},
       1, "WARNING: site: "},
      {"not UTF-8", "QUILMARO_HOST=north.example.edu\nQUILMARO_ADMIN=j\xe9" "fe@example.edu\n", nullptr,
       {"FAIL  site       {}" QUILMARO_TEST_DEFAULT_FILE "-north:2: not UTF-8: systemd reads none of "
        "the file; the pool serves with its unit's values alone, and quilmaro-import@north.service "
        "does not start",
        "ok    setting    QUILMARO_HOST=environment.example.edu"},
       2, "CRITICAL: site: "},
      // The file names another database, under the same root.
      {"the file's database", "QUILMARO_HOST=north.example.edu\nQUILMARO_DB=" QUILMARO_TEST_DB_DIR "/south.db\n",
       nullptr, {"FAIL  database   cannot open {}" QUILMARO_TEST_DB_DIR "/south.db"}, 2,
       "CRITICAL: database: "},
      {"a value the program refuses", "QUILMARO_HOST=north.example.edu\nQUILMARO_TIME_LIMIT=\"30 s\"\n",
       nullptr, {"FAIL  setting    QUILMARO_TIME_LIMIT is \"30 s\""}, 2, "CRITICAL: setting: "},
      {"no templates in the site's folder", "QUILMARO_HOST=north.example.edu\n",
       [](SiteRoot& s) { unlink((s.templates + "/arriba.html").c_str()); },
       {"FAIL  templates  cannot read {}" QUILMARO_TEST_TEMPLATE_DIR "/north/arriba.html"}, 2,
       "CRITICAL: templates: "},
      // The site's own timer is the one to look at.
      {"stale database", "QUILMARO_HOST=north.example.edu\n",
       [](SiteRoot& s) { SetAge(s.db, 3 * 86400); },
       {"WARN  age        {}" QUILMARO_TEST_DB_DIR "/north.db was written 3 d 0 h ago, more than 2 d "
        "1 h (--max-age): the imports stopped; see systemctl status quilmaro-import@north.timer and "
        "journalctl -u quilmaro-import@north.service"},
       1, "WARNING: age: "},
      // systemd reads the file as root; so does the check, before it
      // drops to the web server's user. Anyone else cannot tell.
      {"settings only root may read", "QUILMARO_HOST=north.example.edu\n",
       [](SiteRoot& s) { chmod(s.settings.c_str(), 0600); },
       {root ? "ok    site       north: 1 values from "
             : "UNKNOWN: cannot read {}" QUILMARO_TEST_DEFAULT_FILE "-north: Permission denied (systemd "
               "reads it as root)"},
       root ? 0 : 3, root ? "OK: " : "UNKNOWN: "},
  };
  for (const Case& c : cases) {
    SiteRoot site;
    if (c.settings == "-") unlink(site.settings.c_str());
    else WriteFile(site.settings, c.settings);
    if (c.spoil) c.spoil(site);
    Check check = RunCheck({{"QUILMARO_HOST", "environment.example.edu"}, {"QUILMARO_LOGIN", "^([0-9]{6})$"}},
                           site.Args());
    EXPECT_EQ(check.status, c.state) << c.what << "\n" << check.out;
    EXPECT_EQ(FirstLine(check.out).rfind(c.first, 0), 0u) << c.what << "\n" << check.out;
    for (std::string line : c.lines) {
      if (size_t at = line.find("{}"); at != std::string::npos) line.replace(at, 2, site.root);
      EXPECT_TRUE(HasLine(check.out, line)) << c.what << ": " << line << "\n" << check.out;
    }
  }
}

TEST(QuilmaroCheckSite, ASiteNameOrRootItCannotTakeIsUnknown) {
  SiteRoot site;
  struct Case {
    std::string args;
    std::string first;
  } cases[] = {
      {"--site ../north", "UNKNOWN: wrong argument: --site ../north (a site's name is letters, "
                          "digits, '_' and '-')"},
      {"--site north/x", "UNKNOWN: wrong argument: --site north/x"},
      {"--site north --root relative/dir", "UNKNOWN: wrong argument: --root relative/dir (an absolute "
                                           "folder, with --site)"},
      {"--root " + site.root, "UNKNOWN: wrong argument: --root "},
  };
  for (const Case& c : cases) {
    Check check = RunCheck({{"QUILMARO_HOST", "example.edu"}}, c.args);
    EXPECT_EQ(check.status, 3) << c.args << "\n" << check.out;
    EXPECT_EQ(check.out.rfind(c.first, 0), 0u) << check.out;
    EXPECT_EQ(check.out.find('\n'), check.out.size() - 1) << check.out;
  }
}

}  // namespace
