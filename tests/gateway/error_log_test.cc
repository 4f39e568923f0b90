// The line a failed request leaves on standard error, which web servers copy
// into their error log: one line for either error page, nothing otherwise,
// and never what the student sent.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <functional>
#include <regex>

#include "gateway/error_log.h"
#include "gateway/request.h"
#include "platform/failure.h"

#include "support/pages.h"
#include "support/run_cgi.h"

namespace {

// Builds one CGI request from the site's environment and runs the program in the site's folder.
// The result carries the page, standard error and exit status, which the tables below compare.
CgiResult Request(const Site& site, const std::string& method, const std::string& body,
              std::map<std::string, std::string> extra = {}) {
  CgiRequest request{site.Env(method), {body}, site.dir.path()};
  // A GET gets no length or type. For a POST the length is counted from the body, so
  // "Matricula=123456" announces 16 bytes.
  if (method == "POST") {
    request.env["CONTENT_LENGTH"] = std::to_string(body.size());
    request.env["CONTENT_TYPE"] = "application/x-www-form-urlencoded";
  }
  // Applied last, so an entry in extra replaces what the site or the lines above set: a case can
  // swap QUILMARO_DB for another database.
  for (auto& [k, v] : extra) request.env[k] = v;
  return RunCgi(request);
}

TEST(ErrorLog, PagesThatEndNormallyWriteNothingOnStandardError) {
  Site site;
  struct Case {
    const char* what;
    // Each request runs while the table is being initialised; the loop below only compares the
    // stored results.
    CgiResult result;
  } cases[] = {
      {"form", Request(site, "GET", "")},
      {"report", Request(site, "POST", "Matricula=123456")},
      {"notice", Request(site, "GET", "", {{"PATH_INFO", "/x"}})},
      {"short ID notice", Request(site, "POST", "Matricula=12345")},
      // The Access reader and its library say nothing either.
      {"report from Access",
       Request(site, "POST", "Matricula=123456", {{"QUILMARO_DB", FixturePath("ssc-sample.mdb")}})},
  };
  for (const Case& c : cases) {
    // A notice counts as a normal end: the five-digit ID and the unknown path leave status 0, just
    // as the form and the report do.
    EXPECT_EQ(c.result.exit_status, 0) << c.what;
    EXPECT_EQ(c.result.err, "") << c.what;
  }
}

// A lookup that shows no student's record leaves one line with the client
// and what happened, for the office and for fail2ban: an ID that nobody
// holds, another student's ID and a missing login. Never the ID, the login,
// a name or hours.
TEST(ErrorLog, ALookupThatShowsNoRecordLeavesOneLineWithTheClient) {
  Site site;
  const std::map<std::string, std::string> client = {{"REMOTE_ADDR", "192.0.2.7"}};
  // Adds the login rule to the client's address. A null user leaves REMOTE_USER unset. The rule's
  // one group takes the six digits, so "u123456" stands for 123456 and a lookup of 234567 is
  // refused, while "maria" does not match at all and gets the same line as no login.
  auto bound = [&](const char* user) {
    std::map<std::string, std::string> extra = client;
    extra["QUILMARO_LOGIN"] = "^u([0-9]{6})$";
    if (user) extra["REMOTE_USER"] = user;
    return extra;
  };
  struct Case {
    const char* what;
    CgiResult result;
    std::string line;
  } cases[] = {
      {"an ID nobody holds", Request(site, "POST", "Matricula=999999", client),
       "client 192.0.2.7: quilmaro.exe: lookup of an unregistered ID\n"},
      {"an ID with hours and no name", Request(site, "POST", "Matricula=567890", client),
       "client 192.0.2.7: quilmaro.exe: lookup of an unregistered ID\n"},
      {"another student's ID", Request(site, "POST", "Matricula=234567", bound("u123456")),
       "client 192.0.2.7: quilmaro.exe: lookup refused: the ID is not the login's\n"},
      {"no login", Request(site, "POST", "Matricula=234567", bound(nullptr)),
       "client 192.0.2.7: quilmaro.exe: lookup refused: no login that QUILMARO_LOGIN matches "
       "in REMOTE_USER: the web server's authentication is missing\n"},
      {"a foreign login", Request(site, "POST", "Matricula=234567", bound("maria")),
       "client 192.0.2.7: quilmaro.exe: lookup refused: no login that QUILMARO_LOGIN matches "
       "in REMOTE_USER: the web server's authentication is missing\n"},
      {"the own ID, not in the database", Request(site, "POST", "Matricula=999999", bound("u999999")),
       "client 192.0.2.7: quilmaro.exe: lookup of an unregistered ID\n"},
  };
  for (const Case& c : cases) {
    // A refused or fruitless lookup is still a page that ended normally, so only the line on
    // standard error sets it apart.
    EXPECT_EQ(c.result.exit_status, 0) << c.what;
    EXPECT_EQ(WithoutLogTime(c.result.err), c.line) << c.what;
    // The comparison above would also pass for a line with no time. Stripping must therefore
    // change the text, which shows that a time was there.
    EXPECT_NE(WithoutLogTime(c.result.err), c.result.err) << c.what << ": no time";
    // The search runs over the whole line, time included. The longest run of digits in the time is
    // the four of the year, so it cannot be taken for a six-digit ID.
    for (const char* sent : {"999999", "567890", "234567", "123456", "maria", "Nombre", "horas"})
      EXPECT_EQ(c.result.err.find(sent), std::string::npos) << c.what << ": " << sent;
  }
}

TEST(ErrorLog, EachErrorPageWritesOneLineWithCodeAndDescription) {
  Site site;
  // Serves two cases: as the working folder without templates, and as the place of a database file
  // that does not exist.
  TempDir empty;  // a working folder without templates
  // Built by hand because Request() runs in the site's own folder, where the templates are found.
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
  // RunCgi's standard error is a file, which nobody stamps: the line begins
  // with the time (and no client, as these requests name none).
  const std::regex stamp("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ ");
  for (const Case& c : cases) {
    // The status follows the page: 1 goes with the unexpected-error page, 2 with the internal
    // error page.
    EXPECT_EQ(c.result.exit_status, c.exit_status) << c.what;
    // Checked before the replacement, which leaves a line without a time unchanged and would let
    // it pass the next comparison.
    EXPECT_TRUE(std::regex_search(c.result.err, stamp)) << c.what << ": " << c.result.err;
    EXPECT_EQ(std::regex_replace(c.result.err, stamp, ""), c.line) << c.what;
    for (const char* sent : {"123456", "12a456", "secreto", "666666", "135790"})
      EXPECT_EQ(c.result.err.find(sent), std::string::npos) << c.what << ": " << sent;
  }
}

TEST(ErrorLog, ADescriptionAndAnAddressStayOnOneLine) {
  TempDir dir;
  // The logging function is called inside the test process, so descriptor 2 itself is pointed at a
  // file for the call. The copy kept here is the way back.
  int saved = dup(STDERR_FILENO);
  int fd = open(dir.File("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(fd, STDERR_FILENO);
  close(fd);
  // Answers for REMOTE_ADDR alone, with a line break in it that would start a second log line if
  // it were written as it came.
  struct : RequestVariables {
    std::optional<std::string_view> Find(const char* name) const override {
      if (std::string_view(name) == "REMOTE_ADDR") return "192.0.2.1\n2026 forged line";
      return std::nullopt;
    }
  } variables;
  LogFailedRequest(variables, "internal error page", Failure(-5, "first\r\nsecond\tthird\x7f"));
  // Restored before the expectations, so that nothing written later in this process lands in the
  // temporary file.
  dup2(saved, STDERR_FILENO);
  close(saved);
  // A regular file: the line carries the time and the client.
  std::string line = ReadFileBytes(dir.File("err"));
  // Each control character becomes one space: "\r\n" gives the two between "first" and "second",
  // the tab gives one, and 0x7f gives the one before the line's end.
  EXPECT_NE(line.find(" client 192.0.2.1 2026 forged line: " +
                      std::string(program_invocation_short_name) +
                      ": internal error page: failure -5: first  second third \n"),
            std::string::npos)
      << line;
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
}

// What the line adds, by what standard error is: what reads a pipe stamps
// its lines itself, the journal (a socket) stamps the time, and a file is
// stamped by nobody.
TEST(ErrorLog, TheLineAddsWhatTheReaderOfStandardErrorDoesNot) {
  const Failure failure(94, "Invalid use of Null");
  const long long when = 1798236698;  // 2026-12-25T22:11:38Z
  struct Case {
    LogStamp stamp;
    const char* client;
    std::string line;
  } cases[] = {
      {LogStamp::kNothing, "192.0.2.1", "P: unexpected-error page: failure 94: Invalid use of Null\n"},
      {LogStamp::kClient, "192.0.2.1",
       "client 192.0.2.1: P: unexpected-error page: failure 94: Invalid use of Null\n"},
      {LogStamp::kTimeAndClient, "2001:db8::1",
       "2026-12-25T22:11:38Z client 2001:db8::1: P: unexpected-error page: failure 94: "
       "Invalid use of Null\n"},
      {LogStamp::kTimeAndClient, "",
       "2026-12-25T22:11:38Z P: unexpected-error page: failure 94: Invalid use of Null\n"},
  };
  for (const Case& c : cases) {
    std::string line = FailureLine(c.stamp, when, c.client, "unexpected-error page", failure);
    std::string program = std::string(program_invocation_short_name) + ": ";
    // The line names the running test binary, so the name is cut down to "P: " to match the table.
    // If it were absent, find() would give npos and replace() would throw, failing the test.
    line.replace(line.find(program), program.size(), "P: ");
    EXPECT_EQ(line, c.line);
  }

  TempDir dir;
  int pipe_fds[2], socket_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, socket_fds), 0);
  int file = open(dir.File("log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  int null = open("/dev/null", O_WRONLY);
  EXPECT_EQ(StampFor(pipe_fds[1]), LogStamp::kNothing);
  EXPECT_EQ(StampFor(socket_fds[1]), LogStamp::kClient);
  EXPECT_EQ(StampFor(file), LogStamp::kTimeAndClient);
  // The null device is neither pipe, socket nor regular file, and nothing is added for it.
  EXPECT_EQ(StampFor(null), LogStamp::kNothing);
  for (int fd : {pipe_fds[0], pipe_fds[1], socket_fds[0], socket_fds[1], file, null}) close(fd);
}

// The program itself, its standard error a file (lighttpd's breakagelog)
// or a socket (the journal): the line of a failed POST says when and for
// whom, and still holds nothing the student sent.
TEST(ErrorLog, TheProgramStampsItsLineForAFileOrTheJournal) {
  Site site;
  std::map<std::string, std::string> env = site.Env("POST");
  const std::string body = "Matricula=666666&clave=secreto";
  env["CONTENT_LENGTH"] = std::to_string(body.size());
  env["CONTENT_TYPE"] = "application/x-www-form-urlencoded";
  env["REMOTE_ADDR"] = "198.51.100.23";
  // Runs the program with standard error on fd and returns what it wrote there.
  auto run = [&](int fd, const std::function<std::string()>& read_back) {
    pid_t pid = fork();
    if (pid == 0) {
      int in[2];
      // The body is written before anyone reads it. Its 30 bytes fit in the pipe's buffer, so the
      // write does not block.
      if (pipe(in) != 0 || write(in[1], body.data(), body.size()) < 0) _exit(126);
      close(in[1]);
      dup2(in[0], 0);
      int out = open("/dev/null", O_WRONLY);
      dup2(out, 1);
      dup2(fd, 2);
      if (chdir(site.dir.path().c_str()) != 0) _exit(126);
      // The program sees only the variables in env, nothing inherited from the test's own
      // environment.
      clearenv();
      for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
      // The first argument is the name that the log line begins with, whatever the path of the
      // binary.
      execl(QuilmaroExe().c_str(), "quilmaro.exe", nullptr);
      // _exit leaves the test's copied buffers and exit handlers alone. 126 and 127 differ from
      // the expected 1, so a failed setup shows in the status check.
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 1);
    // The child has ended, so this is the last open copy of the writing end. Without the close,
    // reading the socket back would wait forever for the end of the stream.
    close(fd);
    return read_back();
  };
  const std::string tail = "quilmaro.exe: unexpected-error page: failure 94: Invalid use of Null\n";

  TempDir dir;
  // Taken on either side of the run, these two times bound the stamp. Both bounds are inclusive,
  // as the stamp has whole seconds.
  long long before = time(nullptr);
  std::string from_file =
      run(open(dir.File("breakage.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600),
          [&] { return ReadFileBytes(dir.File("breakage.log")); });
  long long after = time(nullptr);
  std::smatch when;
  // The whole text must match, and "." takes no line break, so exactly one line was written. Group
  // 7 is what follows the client.
  ASSERT_TRUE(std::regex_match(from_file, when,
                               std::regex("(\\d{4})-(\\d\\d)-(\\d\\d)T(\\d\\d):(\\d\\d):(\\d\\d)Z "
                                          "client 198\\.51\\.100\\.23: (.*\n)")))
      << from_file;
  EXPECT_EQ(when[7], tail);
  struct tm utc = {};
  // struct tm counts years from 1900 and months from 0, so 2026-12 becomes 126 and 11.
  utc.tm_year = std::stoi(when[1]) - 1900;
  utc.tm_mon = std::stoi(when[2]) - 1;
  utc.tm_mday = std::stoi(when[3]);
  utc.tm_hour = std::stoi(when[4]);
  utc.tm_min = std::stoi(when[5]);
  utc.tm_sec = std::stoi(when[6]);
  // timegm reads the fields as UTC, which the Z says they are; mktime would shift them by the
  // local zone.
  long long stamped = timegm(&utc);
  EXPECT_GE(stamped, before);
  EXPECT_LE(stamped, after);

  int journal[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, journal), 0);
  std::string from_socket = run(journal[1], [&] {
    std::string bytes;
    char buffer[4096];
    for (ssize_t n; (n = read(journal[0], buffer, sizeof buffer)) > 0;) bytes.append(buffer, n);
    close(journal[0]);
    return bytes;
  });
  // The line starts at the client, with no time before it.
  EXPECT_EQ(from_socket, "client 198.51.100.23: " + tail);
  for (const std::string& line : {from_file, from_socket})
    for (const char* sent : {"666666", "secreto", "Matricula"})
      EXPECT_EQ(line.find(sent), std::string::npos) << sent;
}

}  // namespace
