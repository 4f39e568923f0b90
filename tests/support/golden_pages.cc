#include "support/golden_pages.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <memory>

#include "support/fastcgi_client.h"
#include "support/pages.h"
#include "support/run_cgi.h"

std::vector<GoldenCase> SampleGoldenCases() {
  std::vector<GoldenCase> cases = {
      {.page = "form.html", .method = "GET"},
      {.page = "notice-get-option.html", .method = "GET", .path_info = "/X"},
      {.page = "notice-post-option.html", .body = "Matricula=123456", .path_info = "/x"},
      {.page = "notice-method.html", .method = "PUT"},
      {.page = "notice-id-length.html", .body = "Matricula=12345"},
      {.page = "unexpected-error.html", .body = "Matricula=abc", .status = 1},
      {.page = "unexpected-error-null-name.html", .body = "Matricula=135790", .status = 1},
      {.page = "unexpected-error-null-hours.html", .body = "Matricula=666666", .status = 1},
      {.page = "internal-error.html", .method = "GET", .query = "Matricula=%zz", .status = 2},
      {.page = "internal-error-after-lines.html",
       .method = "GET",
       .status = 2,
       .without_bottom = true,
       .file_page = "internal-error-rewound.html"},
  };
  for (const char* id : {"123456", "234567", "345678", "456789", "567890", "654321", "555555",
                         "222222", "333333", "444444", "777777", "888888", "-12345", "-10000",
                         "100000"})
    cases.push_back({.page = std::string("report-") + id + ".html",
                     .body = std::string("Matricula=") + id});
  return cases;
}

namespace {

using Env = std::map<std::string, std::string>;

// The request's CGI variables, without the deployment's values.
Env Params(const GoldenCase& c) {
  Env params = {{"REQUEST_METHOD", c.method}, {"SCRIPT_NAME", "/cgi-bin/quilmaro/quilmaro.exe"}};
  if (!c.path_info.empty()) params["PATH_INFO"] = c.path_info;
  if (!c.query.empty()) params["QUERY_STRING"] = c.query;
  if (!c.body.empty()) {
    params["CONTENT_TYPE"] = "application/x-www-form-urlencoded";
    params["CONTENT_LENGTH"] = std::to_string(c.body.size());
  }
  return params;
}

// The test site, with or without its bottom template, and one FastCGI
// process serving from it.
struct Served {
  Site site;
  Env deployment;
  std::unique_ptr<FastCgiProcess> process;
  Served(const std::string& db, bool without_bottom) {
    if (without_bottom) unlink(site.dir.File("abajo.html").c_str());
    deployment = site.Deployment(db);
    process = std::make_unique<FastCgiProcess>(site.dir.path(), deployment);
  }
};

}  // namespace

void ExpectGoldenPages(const std::vector<GoldenCase>& cases, const std::string& db) {
  Served full(db, false), without_bottom(db, true);
  for (const GoldenCase& c : cases) {
    Served& served = c.without_bottom ? without_bottom : full;
    const std::string page = GoldenPage(c.page);
    const std::string file_page = c.file_page.empty() ? page : GoldenPage(c.file_page);
    CgiRequest request{served.deployment, {c.body}, served.site.dir.path()};
    for (const auto& [k, v] : Params(c)) request.env[k] = v;
    for (Output output : {Output::kPipe, Output::kFile}) {
      request.output = output;
      CgiResult r = RunCgi(request);
      const char* mode = output == Output::kPipe ? "CGI to a pipe" : "CGI to a file";
      EXPECT_EQ(r.out, output == Output::kPipe ? page : file_page)
          << c.page << ", " << mode << ", " << db;
      EXPECT_EQ(r.exit_status, c.status) << c.page << ", " << mode << ", " << db;
    }
    // A FastCGI stream is no file: it takes the page a pipe takes.
    FastCgiAnswer answer = served.process->Ask(Params(c), c.body);
    EXPECT_EQ(answer.out, page) << c.page << ", FastCGI, " << db;
    EXPECT_EQ(answer.app_status, c.status) << c.page << ", FastCGI, " << db;
  }
  EXPECT_TRUE(full.process->Running());
}
