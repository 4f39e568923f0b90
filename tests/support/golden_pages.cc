#include "support/golden_pages.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sqlite3.h>

#include <map>
#include <memory>

#include "storage/sqlite/collation.h"
#include "storage/sqlite/sqlite_schema.h"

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

// Hours that are not whole: written as the shortest text that reads back
// the same value, the running total rounded half to even after each row
// (12.5 gives 12; 12 + 2.25 gives 14; 0.5 alone gives 0). Two section
// totals that fit and a sum that does not: the grand total's first two
// lines are out before the sum fails, as it is taken for the third.
std::string AddedStudentsDatabase(const std::string& path) {
  return SampleDatabaseWith(
      path,
      "INSERT INTO alumno VALUES (121212, 'Rosa Fracción', 'x', 'y');"
      "INSERT INTO institucion VALUES (900003, 'Albergue Medio');"
      "INSERT INTO proyecto VALUES (900003, '2026A', 900003);"
      "INSERT INTO registro VALUES (121212, '2026A', 900003, '1', 12.5, 1);"
      "INSERT INTO institucion VALUES (900004, 'Banco Cuarto');"
      "INSERT INTO proyecto VALUES (900004, '2026A', 900004);"
      "INSERT INTO registro VALUES (121212, '2026A', 900004, '1', 2.25, 1);"
      "INSERT INTO institucion_academica VALUES (900005, 'Clínica Media');"
      "INSERT INTO proyecto_academico VALUES (900005, '2026A', 900005);"
      "INSERT INTO registro_academico VALUES (121212, '2026A', 900005, '1', 0.5, 1);"
      "INSERT INTO alumno VALUES (434343, 'Olga Big', 'x', 'y');"
      "INSERT INTO institucion VALUES (900001, 'Albergue');"
      "INSERT INTO proyecto VALUES (900001, '2026B', 900001);"
      "INSERT INTO registro VALUES (434343, '2026B', 900001, '1', 2000000000, 1);"
      "INSERT INTO institucion_academica VALUES (900002, 'Clinica');"
      "INSERT INTO proyecto_academico VALUES (900002, '2026B', 900002);"
      "INSERT INTO registro_academico VALUES (434343, '2026B', 900002, '1', 2000000000, 1);");
}

std::vector<GoldenCase> AddedStudentsCases() {
  return {{.page = "report-fractional-hours.html", .body = "Matricula=121212"},
          {.page = "unexpected-error-grand-total-overflow.html",
           .body = "Matricula=434343",
           .status = 1}};
}

std::string AccentOrderDatabase(const std::string& path) {
  std::string sql;
  const char* names[] = {"Banco", "Ángeles", "asilo", "Zoológico", "árbol", "Centro", "Éxito", "centro b"};
  int id = 1;
  for (const char* name : names) {
    std::string n = std::to_string(id++);
    sql += "INSERT INTO institucion VALUES (" + n + ", '" + name + "');" +
           "INSERT INTO proyecto VALUES (" + n + ", 'p', " + n + ");" +
           "INSERT INTO registro VALUES (111111, 'p', " + n + ", '1', " + n + ", 1);";
  }
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK) << path;
  RegisterGeneralCollation(db);
  CreateStudentHoursSchema(db);
  sqlite3_close(db);
  ExecSql(path, "INSERT INTO alumno VALUES (111111, 'Prueba', NULL, NULL);" + sql);
  return path;
}

GoldenCase AccentOrderCase() {
  return {.page = "report-accent-order.html", .body = "Matricula=111111"};
}

std::vector<GoldenSet> EveryGoldenSet() {
  return {{nullptr, SampleGoldenCases()},
          {AddedStudentsDatabase, AddedStudentsCases()},
          {AccentOrderDatabase, {AccentOrderCase()}}};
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

CgiRequest GoldenRequest(const Site& site, const GoldenCase& c, const std::string& db) {
  CgiRequest request{site.Deployment(db), {c.body}, site.dir.path()};
  for (const auto& [k, v] : Params(c)) request.env[k] = v;
  return request;
}

void ExpectGoldenPages(const std::vector<GoldenCase>& cases, const std::string& db) {
  Served full(db, false), without_bottom(db, true);
  for (const GoldenCase& c : cases) {
    Served& served = c.without_bottom ? without_bottom : full;
    const std::string page = GoldenPage(c.page);
    const std::string file_page = c.file_page.empty() ? page : GoldenPage(c.file_page);
    CgiRequest request = GoldenRequest(served.site, c, db);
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
