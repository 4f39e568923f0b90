// The line a failed request leaves on standard error, which web servers copy
// into their error log: one line for either error page, nothing otherwise,
// and never what the student sent.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include "gateway/error_log.h"
#include "platform/failure.h"

#include "support/pages.h"
#include "support/run_cgi.h"

namespace {

CgiResult Request(const Site& site, const std::string& method, const std::string& body,
              std::map<std::string, std::string> extra = {}) {
  CgiRequest request{site.Env(method), {body}, site.dir.path()};
  if (method == "POST") {
    request.env["CONTENT_LENGTH"] = std::to_string(body.size());
    request.env["CONTENT_TYPE"] = "application/x-www-form-urlencoded";
  }
  for (auto& [k, v] : extra) request.env[k] = v;
  return RunCgi(request);
}

TEST(ErrorLog, PagesThatEndNormallyWriteNothingOnStandardError) {
  Site site;
  struct Case {
    const char* what;
    CgiResult result;
  } cases[] = {
      {"form", Request(site, "GET", "")},
      {"report", Request(site, "POST", "Matricula=123456")},
      {"report of nobody", Request(site, "POST", "Matricula=567890")},
      {"notice", Request(site, "GET", "", {{"PATH_INFO", "/x"}})},
      {"short ID notice", Request(site, "POST", "Matricula=12345")},
      // The Access reader and its library say nothing either.
      {"report from Access",
       Request(site, "POST", "Matricula=123456", {{"QUILMARO_DB", FixturePath("ssc-sample.mdb")}})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.result.exit_status, 0) << c.what;
    EXPECT_EQ(c.result.err, "") << c.what;
  }
}

TEST(ErrorLog, EachErrorPageWritesOneLineWithCodeAndDescription) {
  Site site;
  TempDir empty;  // a working folder without templates
  CgiRequest no_templates{site.Env("GET"), {}, empty.path()};
  struct Case {
    const char* what;
    CgiResult result;
    int exit_status;
    std::string line;
  } cases[] = {
      {"null hours", Request(site, "POST", "Matricula=666666"), 1,
       "quilmaro.exe: unexpected-error page: failure 94: Invalid use of Null\n"},
      {"ID no number", Request(site, "POST", "Matricula=12a456&clave=secreto"), 1,
       "quilmaro.exe: unexpected-error page: failure 13: Type mismatch\n"},
      {"database missing",
       Request(site, "POST", "Matricula=123456", {{"QUILMARO_DB", empty.File("none.db")}}), 1,
       "quilmaro.exe: unexpected-error page: failure 14: "
       "Cannot open the student hours database: unable to open database file\n"},
      {"Access file through the companion",
       Request(site, "POST", "Matricula=135790", {{"QUILMARO_DB", FixturePath("ssc-sample.mdb")}}), 1,
       "quilmaro.exe: unexpected-error page: failure 94: Invalid use of Null\n"},
      {"bad percent", Request(site, "POST", "Matricula=123456&clave=%zz"), 2,
       "quilmaro.exe: internal error page: failure 65001: "
       "Invalid data passed to UrlDecode() function.\n"},
      {"no templates", RunCgi(no_templates), 2,
       "quilmaro.exe: internal error page: failure 2: "
       "Cannot open arriba.html: No such file or directory\n"},
      {"bad setting", Request(site, "GET", "", {{"QUILMARO_SCHEME", "ftp"}}), 2,
       "quilmaro.exe: internal error page: failure 65004: "
       "QUILMARO_SCHEME is \"ftp\", not http or https.\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.result.exit_status, c.exit_status) << c.what;
    EXPECT_EQ(c.result.err, c.line) << c.what;
    for (const char* sent : {"123456", "12a456", "secreto", "666666", "135790"})
      EXPECT_EQ(c.result.err.find(sent), std::string::npos) << c.what << ": " << sent;
  }
}

TEST(ErrorLog, ADescriptionStaysOnOneLine) {
  TempDir dir;
  int saved = dup(STDERR_FILENO);
  int fd = open(dir.File("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(fd, STDERR_FILENO);
  close(fd);
  LogFailedRequest("internal error page", Failure(-5, "first\r\nsecond\tthird\x7f"));
  dup2(saved, STDERR_FILENO);
  close(saved);
  EXPECT_EQ(ReadFileBytes(dir.File("err")),
            std::string(program_invocation_short_name) +
                ": internal error page: failure -5: first  second third \n");
}

}  // namespace
