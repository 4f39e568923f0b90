// The kept pages (tests/fixtures/pages/) as the real binary must write them
// for each backend: every case as a CGI program writing to a pipe and to a
// regular file, and through one long-lived FastCGI process.
#pragma once

#include <string>
#include <vector>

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

// Runs every case against the database db (a file or a URI), to the byte.
void ExpectGoldenPages(const std::vector<GoldenCase>& cases, const std::string& db);
