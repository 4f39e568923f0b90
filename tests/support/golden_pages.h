// The kept pages (tests/fixtures/pages/) as the real binary must write them
// for each backend: every case as a CGI program writing to a pipe and to a
// regular file, and through one long-lived FastCGI process.
#pragma once

#include <string>
#include <vector>

#include "support/run_cgi.h"

struct GoldenCase {
  std::string page;  // under tests/fixtures/pages/
  std::string method = "POST";
  std::string body = {};  // form-encoded, its size the CONTENT_LENGTH
  std::string path_info = {};
  std::string query = {};
  int status = 0;
  bool without_bottom = false;  // abajo.html is missing
  // The page when standard output is a file, when it differs: the internal
  // error page rewinds a file and replaces what was written before it.
  std::string file_page = {};
};

// Every kind of page, each kept once, on the sample data: the form, each
// notice, the unexpected-error page (alone, and after report lines), the
// internal error page (beginning the response, after lines on a pipe, and
// rewound on a file) and the report of every named student of the sample.
std::vector<GoldenCase> SampleGoldenCases();

// Students the sample lacks, on a copy of the sample database made at path:
// hours that are not whole, and two section totals whose sum does not fit.
std::string AddedStudentsDatabase(const std::string& path);
std::vector<GoldenCase> AddedStudentsCases();

// A database of one student, 111111, whose SSC institutions begin with
// accented and small letters, made at path; its report is the one case.
std::string AccentOrderDatabase(const std::string& path);
GoldenCase AccentOrderCase();

// Every kept page once, with the database it is written from:
// scripts/update-golden writes them all again from the built program.
struct GoldenSet {
  std::string (*database)(const std::string& path);  // nullptr: the sample
  std::vector<GoldenCase> cases;
};
std::vector<GoldenSet> EveryGoldenSet();

// The CGI request of a case to the site, with its deployment's values and
// QUILMARO_DB set to db; its output a pipe.
CgiRequest GoldenRequest(const Site& site, const GoldenCase& c, const std::string& db);

// Runs every case against the database db (a file or a URI), to the byte.
void ExpectGoldenPages(const std::vector<GoldenCase>& cases, const std::string& db);
