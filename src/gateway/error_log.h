// The one line a failed request leaves in the web server's error log.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

class Failure;
class RequestVariables;

// What the line must carry itself, because nothing that reads standard
// error adds it. Told by what standard error is:
//  - a pipe: the server reads it and writes each line with the time and the
//    client (CGI under Apache's prefork mod_cgi; fcgiwrap, whose lines nginx
//    logs with both);
//  - a socket: the journal (the FastCGI pool under systemd, or a server
//    whose CGI children inherit its journal stream), which adds the time;
//  - a regular file: nobody (lighttpd's server.breakagelog, or its own
//    stderr when that is a file; Apache's mod_cgid, which hands the program
//    its ErrorLog file), so both;
//  - anything else (/dev/null, a terminal): nothing is added.
enum class LogStamp { kNothing, kClient, kTimeAndClient };
LogStamp StampFor(int fd);

// "[TIME ][client ADDRESS: ]PROGRAM: ", the start of every line the program
// logs.
std::string LinePrefix(LogStamp stamp, long long unix_time, std::string_view client);

// "[TIME ][client ADDRESS: ]PROGRAM: PAGE: failure CODE: DESCRIPTION\n",
// TIME in UTC ("2026-12-25T22:11:38Z"). The client is left out when the
// server gave none. Control characters become blanks, so that it stays one
// line whatever the description or the address holds.
std::string FailureLine(LogStamp stamp, long long unix_time, std::string_view client,
                        std::string_view page, const Failure& failure);

// Writes that line to standard error, which CGI servers copy into their
// error log, stamped as StampFor(2) says. Only the failure and the client's
// address (REMOTE_ADDR) go out: never the request body, the student ID or
// anything of the settings.
void LogFailedRequest(const RequestVariables& variables, std::string_view page,
                      const Failure& failure);

// "[TIME ][client ADDRESS: ]PROGRAM: slow request: METHOD took MS ms (over
// THRESHOLD ms)\n" on standard error, stamped as StampFor(2) says: a request
// that took longer than QUILMARO_SLOW_REQUEST. Nothing of the request but
// its method and the client's address goes out.
void LogSlowRequest(const RequestVariables& variables, int64_t ms, int64_t threshold_ms);

// What a lookup that showed no student's record came to, on the line that
// lets the office (and fail2ban, deploy/fail2ban) see an address trying ID
// after ID. The texts are matched by the shipped filter: keep them in step.
enum class LookupEvent {
  kUnregistered,   // "lookup of an unregistered ID"
  kAnotherStudent, // "lookup refused: the ID is not the login's"
  kNoLogin,        // "lookup refused: no login ...: the web server's authentication is missing"
};
std::string_view LookupEventText(LookupEvent event);

// "[TIME ][client ADDRESS: ]PROGRAM: EVENT\n" on standard error, stamped as
// StampFor(2) says. Never the ID, the login, a name or hours.
void LogLookup(const RequestVariables& variables, LookupEvent event);
