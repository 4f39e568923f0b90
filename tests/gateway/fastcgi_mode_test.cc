// The program in its persistent mode, through the real binary: one process
// started with a listening socket, serving one request after another, must
// give each request the bytes and the status that a fresh CGI run gives it
// on a pipe, whatever the requests before it did.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/fastcgi_client.h"
#include "support/pages.h"
#include "support/run_cgi.h"

namespace {

using Env = std::map<std::string, std::string>;

// The deployment's values, which the process gets from its environment.
Env Deployment(const Site& site) {
  return site.Deployment();
}

struct Case {
  std::string name;
  Env params;  // the CGI variables
  std::string body;
};

Case Post(const std::string& name, const std::string& body, Env extra = {}) {
  Env params = {{"REQUEST_METHOD", "POST"},
                {"SCRIPT_NAME", "/cgi-bin/quilmaro/quilmaro.exe"},
                {"CONTENT_TYPE", "application/x-www-form-urlencoded"},
                {"CONTENT_LENGTH", std::to_string(body.size())}};
  for (const auto& [k, v] : extra) params[k] = v;
  return {name, params, body};
}

Case Get(const std::string& name, Env extra = {}) {
  Env params = {{"REQUEST_METHOD", "GET"}, {"SCRIPT_NAME", "/cgi-bin/quilmaro/quilmaro.exe"}};
  for (const auto& [k, v] : extra) params[k] = v;
  return {name, params, ""};
}

CgiResult RunAsCgi(const Site& site, const Case& c) {
  CgiRequest request{Deployment(site), {c.body}, site.dir.path()};
  for (const auto& [k, v] : c.params) request.env[k] = v;
  return RunCgi(request);
}

// Every kind of page, failures among them, interleaved with good requests.
std::vector<Case> Cases() {
  std::vector<Case> cases = {
      Get("the form"),
      Post("a body cut short", "Matricula=1", {{"CONTENT_LENGTH", "40"}}),
      Post("a report", "Matricula=123456"),
      Get("a bad percent sequence", {{"QUERY_STRING", "Matricula=%zz"}}),
      Post("a report again", "Matricula=123456"),
      Get("an option", {{"PATH_INFO", "/X"}}),
      Post("a six-digit notice", "Matricula=12345"),
      Post("a type mismatch", "Matricula=abc"),
      Post("a null name", "Matricula=135790"),
      Post("a null hours value", "Matricula=666666"),
      Post("a length beyond 32 bits", "Matricula=1", {{"CONTENT_LENGTH", "2147483648"}}),
      Post("a body over the limit", "Matricula=123456", {{"QUILMARO_MAX_BODY", "4"}}),
      Get("another host from the server", {{"QUILMARO_HOST", "other.example.edu"}}),
      Get("a TLS request", {{"HTTPS", "on"}}),
      Post("a report over TLS", "Matricula=123456", {{"REQUEST_SCHEME", "https"}}),
      Get("a scheme fixed by the server", {{"QUILMARO_SCHEME", "HTTPS"}, {"HTTPS", "off"}}),
      Post("a bad setting from the server", "Matricula=123456", {{"QUILMARO_MAX_BODY", "abc"}}),
      {"an unknown method", {{"REQUEST_METHOD", "PUT"}, {"SCRIPT_NAME", "/s"}}, ""},
      Get("the form again"),
  };
  for (const std::string& id : SampleStudentIds()) cases.push_back(Post("student " + id, "Matricula=" + id));
  return cases;
}

TEST(FastCgiMode, EachRequestGetsTheBytesOfAFreshCgiRun) {
  Site site;
  FastCgiProcess process(site.dir.path(), Deployment(site));
  for (const Case& c : Cases()) {
    CgiResult cgi = RunAsCgi(site, c);
    FastCgiAnswer answer = process.Ask(c.params, c.body);
    EXPECT_EQ(answer.out, cgi.out) << c.name;
    EXPECT_EQ(answer.app_status, cgi.exit_status) << c.name;
  }
  EXPECT_TRUE(process.Running());
}

// The scheme is the request's: HTTPS in the process's own environment (a
// server's, say) says nothing of the request, which comes with its own.
TEST(FastCgiMode, TheSchemeComesFromTheRequestNotTheProcess) {
  Site site;
  Env deployment = Deployment(site);
  deployment["HTTPS"] = "on";
  deployment["REQUEST_SCHEME"] = "https";
  FastCgiProcess process(site.dir.path(), deployment);
  Case form = Get("the form");
  EXPECT_EQ(process.Ask(form.params, "").out, ReadFileBytes(FixturePath("pages/form.html")));
  Case secure = Get("a TLS request", {{"HTTPS", "ON"}});
  std::string page = process.Ask(secure.params, "").out;
  EXPECT_NE(page.find("ACTION=\"https://example.edu/cgi-bin/quilmaro/quilmaro.exe\""),
            std::string::npos)
      << page;
}

// A usual page goes out whole at the end, in one record (and one sendmsg
// with END_REQUEST), as the FastCGI floor sends it: the flushes the report
// asks for before its database calls would cost the web server a wake-up
// each.
TEST(FastCgiMode, AUsualPageIsOneRecord) {
  Site site;
  FastCgiProcess process(site.dir.path(), Deployment(site));
  for (const Case& c : {Get("the form"), Post("a report", "Matricula=123456"),
                        Post("a notice", "Matricula=567890")}) {
    FastCgiAnswer answer = process.Ask(c.params, c.body);
    EXPECT_EQ(answer.out, RunAsCgi(site, c).out) << c.name;
    EXPECT_EQ(answer.stdout_records, 1) << c.name;
  }
}

// A template edited in place, and a database replaced by renaming, are seen
// by the next request.
TEST(FastCgiMode, TheNextRequestSeesEditedTemplatesAndARenamedDatabase) {
  Site site;
  TempDir data;
  std::string db = data.File("ssc.db");
  WriteFile(db, ReadFileBytes(SampleDatabase()));
  Env deployment = Deployment(site);
  deployment["QUILMARO_DB"] = db;
  FastCgiProcess process(site.dir.path(), deployment);
  Case report = Post("a report", "Matricula=234567");
  std::string before = process.Ask(report.params, report.body).out;
  ASSERT_NE(before.find("Bruno Salazar Ortiz"), std::string::npos) << before;

  WriteFile(site.dir.File("arriba.html"), "Content-Type: text/html\r\n\r\n<EDITED>\r\n");
  SampleDatabaseWith(data.File("new.db"),
                     "UPDATE alumno SET nombre_alumno = 'Bruno Renamed' WHERE matricula = 234567");
  std::filesystem::rename(data.File("new.db"), db);
  CgiRequest cgi{deployment, {report.body}, site.dir.path()};
  for (const auto& [k, v] : report.params) cgi.env[k] = v;
  std::string after = process.Ask(report.params, report.body).out;
  EXPECT_EQ(after, RunCgi(cgi).out);
  EXPECT_NE(after.find("<EDITED>"), std::string::npos);
  EXPECT_NE(after.find("Bruno Renamed"), std::string::npos);
}

// The sandbox is entered once, before the first request, and holds for
// every request after: a template swapped for a link to a file elsewhere is
// refused, and none of that file's bytes reach a response.
TEST(FastCgiMode, TheSandboxHoldsForEveryRequestOfTheProcess) {
  Site site;
  TempDir elsewhere;
  WriteFile(elsewhere.File("secret.txt"), "SECRET BYTES\r\n");
  FastCgiProcess process(site.dir.path(), Deployment(site));
  Case form = Get("the form");
  ASSERT_EQ(process.Ask(form.params, "").out, ReadFileBytes(FixturePath("pages/form.html")));
  std::filesystem::remove(site.dir.File("arriba.html"));
  std::filesystem::create_symlink(elsewhere.File("secret.txt"), site.dir.File("arriba.html"));
  FastCgiAnswer answer = process.Ask(form.params, "");
  EXPECT_EQ(answer.out.find("SECRET"), std::string::npos);
  if (access("/proc/self/status", R_OK) == 0) {
    std::string status = ReadFileBytes("/proc/" + std::to_string(process.pid()) + "/status");
    EXPECT_NE(status.find("NoNewPrivs:\t1"), std::string::npos);
  }
  EXPECT_NE(answer.out.find("Cannot open arriba.html: Permission denied"), std::string::npos)
      << answer.out;
  EXPECT_EQ(answer.app_status, 2);
  EXPECT_TRUE(process.Running());
}

// A peer that connects and then sends nothing holds the process only until
// the time limit: the next connection is served after it.
TEST(FastCgiMode, AConnectionThatSendsNothingIsLetGoAtTheTimeLimit) {
  Site site;
  Env deployment = Deployment(site);
  deployment["QUILMARO_TIME_LIMIT"] = "1";
  FastCgiProcess process(site.dir.path(), deployment);
  int stalled = process.Connect();
  ASSERT_GE(stalled, 0);
  auto start = std::chrono::steady_clock::now();
  Case form = Get("the form");
  FastCgiAnswer answer = process.Ask(form.params, "");
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  close(stalled);
  EXPECT_EQ(answer.out, ReadFileBytes(FixturePath("pages/form.html")));
  EXPECT_EQ(answer.app_status, 0);
  EXPECT_LT(seconds, 5);
}

}  // namespace
