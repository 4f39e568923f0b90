// The checks of quilmaro-check, each a verdict and one line of why.
#pragma once

#include <string>
#include <vector>

struct Verdict {
  bool holds;
  std::string what;    // "templates", "database", ...
  std::string detail;  // one line
};

// What the checks look at: the program as installed, the folder a web
// server starts it in, and the deployment values of the environment.
struct CheckTarget {
  std::string program;   // the CGI program's path
  std::string folder;    // its folder, the working folder of a request
  std::string database;  // QUILMARO_DB, or the build's default
};

Verdict CheckProgram(const CheckTarget& target);
Verdict CheckTemplates(const CheckTarget& target);
Verdict CheckHost();
Verdict CheckSandbox();

// The database opens read-only and holds the seven tables with their
// columns, the collation declared on the institution names; for an Access
// file, through the module beside the program; for PostgreSQL, that libpq
// loads (its tables are read by the POST that follows). Sets any_id to an
// ID that the database holds, where it can tell one.
std::vector<Verdict> CheckDatabase(const CheckTarget& target, std::string& any_id);

// Runs the program as a web server would, for the form or for a POST of the
// student ID (100000 when empty), and checks that the page ends normally.
Verdict CheckPage(const CheckTarget& target, bool form, const std::string& student_id);

// The version the CGI program carries, or empty text.
std::string ProgramVersion(const std::string& program);
