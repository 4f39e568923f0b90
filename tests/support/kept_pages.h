// The kept pages (tests/fixtures/pages/), read and varied without a test
// framework: the test support and the request fuzzer's model both take the
// pages' texts from these files, so that the texts are kept once, in them.
// Every value here is in the program's code page.
#pragma once

#include <string>
#include <vector>

// The bytes of tests/fixtures/pages/<name>; std::runtime_error when the file
// cannot be read.
std::string KeptPage(const std::string& name);

// The student IDs that have a report of their own among the kept pages
// (report-<ID>.html), in no particular order.
std::vector<std::string> KeptReportIds();

// page with every occurrence of from replaced by to. from must occur: a kept
// page that no longer holds the value it is known by is a std::runtime_error,
// never a page with nothing swapped.
std::string Swapped(std::string page, const std::string& from, const std::string& to);

// Whole kept pages with their one varying value swapped: the notice with
// another message, the unexpected-error page with another failure, and the
// internal error page with another failure text, script and administrator.
std::string KeptNoticePage(const std::string& message);
std::string KeptUnexpectedErrorPage(const std::string& code, const std::string& description);
std::string KeptInternalErrorPage(const std::string& failure_text, const std::string& script,
                                  const std::string& admin);
