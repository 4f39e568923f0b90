// The one line a failed request leaves in the web server's error log.
#pragma once

#include <string_view>

class Failure;

// Writes "PROGRAM: PAGE: failure CODE: DESCRIPTION" as one line to standard
// error, which CGI servers copy into their error log. Only the failure goes
// out: never the request body, the student ID or anything of the settings.
// Control characters in the description become blanks, so it stays one line.
void LogFailedRequest(std::string_view page, const Failure& failure);
