// The login bound to the student ID (QUILMARO_LOGIN), through the binary as a
// CGI program and as a FastCGI process: the own ID gives the report as it is
// without the setting, another ID and a missing or foreign login give their
// notices with nothing of any student, each with its line on standard error;
// the form is the same for everyone.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "support/fastcgi_client.h"
#include "support/pages.h"
#include "support/run_cgi.h"

namespace {

using Env = std::map<std::string, std::string>;

const char kIdPattern[] = "^([0-9]{6})$";
const char kDirectoryPattern[] = "^a([0-9]{6})@alumnos\\.example\\.edu$";

const char kOwnOnly[] = "Sólo puede consultar sus propias horas de servicio social";
const char kLoginNeeded[] = "Para consultar sus horas tiene que iniciar sesión";
const char kAnotherLine[] = "quilmaro.exe: lookup refused: the ID is not the login's\n";
const char kNoLoginLine[] =
    "quilmaro.exe: lookup refused: no login that QUILMARO_LOGIN matches in REMOTE_USER: "
    "the web server's authentication is missing\n";

std::string Page(const std::string& content) { return kTopBytes + content + kBottomBytes; }

// The report of 123456 as the program writes it today (the kept page).
std::string Report123456() {
  return Page(BetweenTemplates(GoldenPage("report-123456.html")));
}

struct Case {
  const char* what;
  const char* pattern;
  const char* remote_user;  // nullptr: unset
  const char* id;
  std::string page;
  std::string err;  // without the time
};

std::vector<Case> Cases() {
  std::string own_only = Page(NoticeBlock(kOwnOnly));
  std::string login_needed = Page(NoticeBlock(kLoginNeeded));
  return {
      {"the own ID", kIdPattern, "123456", "123456", Report123456(), ""},
      {"the own ID, a directory's login", kDirectoryPattern, "a123456@alumnos.example.edu",
       "123456", Report123456(), ""},
      {"the own ID with a leading zero", kIdPattern, "123456", "0123456", Report123456(), ""},
      {"another student's ID", kIdPattern, "123456", "234567", own_only, kAnotherLine},
      {"another ID, a directory's login", kDirectoryPattern, "a123456@alumnos.example.edu",
       "234567", own_only, kAnotherLine},
      {"an ID nobody holds", kIdPattern, "123456", "999999", own_only, kAnotherLine},
      {"no login", kIdPattern, nullptr, "123456", login_needed, kNoLoginLine},
      {"an empty login", kIdPattern, "", "123456", login_needed, kNoLoginLine},
      {"a login the pattern does not match", kDirectoryPattern, "123456", "123456",
       login_needed, kNoLoginLine},
      {"a login with more than the ID", kIdPattern, "1234567", "123456", login_needed,
       kNoLoginLine},
      // The group must hold six digits: a pattern that takes a whole name
      // binds nobody.
      {"a group that holds no ID", "^(.*)$", "maria", "123456", login_needed, kNoLoginLine},
      // Without a login, the ID is not even read.
      {"no login and a bad ID", kIdPattern, nullptr, "12a", login_needed, kNoLoginLine},
      // With one, the ID's own notice comes first.
      {"a short ID", kIdPattern, "123456", "12345",
       Page(NoticeBlock("La matrícula tiene que ser de 6 dígitos")), ""},
  };
}

TEST(LoginBinding, EachCaseAsACgiProgram) {
  Site site;
  for (const Case& c : Cases()) {
    Env extra = {{"QUILMARO_LOGIN", c.pattern}};
    if (c.remote_user) extra["REMOTE_USER"] = c.remote_user;
    CgiResult r = RunCgi(PostRequest(site, std::string("Matricula=") + c.id, extra));
    EXPECT_EQ(WithSspRowsSorted(r.out), WithSspRowsSorted(c.page)) << c.what;
    EXPECT_EQ(WithoutLogTime(r.err), c.err) << c.what;
    EXPECT_EQ(r.exit_status, 0) << c.what;
  }
}

// The setting in the process's environment or in a request's parameters;
// one process answers every case in turn, so nothing of one login stays
// for the next.
TEST(LoginBinding, EachCaseThroughOneFastCgiProcess) {
  Site site;
  for (bool in_params : {false, true}) {
    Env env = site.Deployment();
    if (!in_params) env["QUILMARO_LOGIN"] = kIdPattern;
    FastCgiProcess process(site.dir.path(), env);
    for (const Case& c : Cases()) {
      if (!in_params && c.pattern != std::string(kIdPattern)) continue;
      std::string body = std::string("Matricula=") + c.id;
      Env params = {{"REQUEST_METHOD", "POST"},
                    {"SCRIPT_NAME", "/cgi-bin/quilmaro/quilmaro.exe"},
                    {"CONTENT_TYPE", "application/x-www-form-urlencoded"},
                    {"CONTENT_LENGTH", std::to_string(body.size())}};
      if (in_params) params["QUILMARO_LOGIN"] = c.pattern;
      if (c.remote_user) params["REMOTE_USER"] = c.remote_user;
      FastCgiAnswer answer = process.Ask(params, body);
      EXPECT_EQ(WithSspRowsSorted(answer.out), WithSspRowsSorted(c.page))
          << c.what << (in_params ? " (parameters)" : " (environment)");
      EXPECT_EQ(answer.app_status, 0) << c.what;
    }
    EXPECT_TRUE(process.Running());
  }
}

// The form asks nobody for a login; without the setting a login changes
// nothing, and every ID is answered as before.
TEST(LoginBinding, TheFormAndTheUnboundSiteStayAsTheyAre) {
  Site site;
  std::string form = Page(FormBlocks());
  for (const char* user : {"", "123456", "someone"}) {
    CgiRequest get{site.Env("GET"), {}, site.dir.path()};
    get.env["QUILMARO_LOGIN"] = kIdPattern;
    get.env["REMOTE_USER"] = user;
    CgiResult r = RunCgi(get);
    EXPECT_EQ(r.out, form) << user;
    EXPECT_EQ(r.err, "") << user;
  }
  for (const char* pattern : {static_cast<const char*>(""), static_cast<const char*>(nullptr)}) {
    Env extra = {{"REMOTE_USER", "234567"}};
    if (pattern) extra["QUILMARO_LOGIN"] = pattern;
    CgiResult r = RunCgi(PostRequest(site, "Matricula=123456", extra));
    EXPECT_EQ(WithSspRowsSorted(r.out), WithSspRowsSorted(Report123456()));
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
