// The program in its persistent mode, as a FastCGI web server uses it: a
// process started with a listening Unix socket as standard input, and a
// client that sends a request's records and reads back its response.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>

#include "support/run_cgi.h"

struct FastCgiAnswer {
  std::string out;          // the STDOUT records' content, joined
  int32_t app_status = -1;  // from END_REQUEST; -1 when none came
  int stdout_records = 0;   // STDOUT records with content
};

// The records of one responder request: BEGIN_REQUEST (flags 1 keeps the
// connection), the params, the body as STDIN and, unless body_ends is false,
// the empty STDIN record that ends it.
std::string FastCgiRequestBytes(const std::map<std::string, std::string>& params,
                                const std::string& body, bool body_ends = true, uint16_t id = 1,
                                uint8_t flags = 0);
// The STDOUT content and the last END_REQUEST's status of a record stream;
// `requests` counts the END_REQUEST records.
FastCgiAnswer ParseFastCgiAnswer(const std::string& received, int* requests = nullptr);
// Everything fd receives until the peer closes it (or breaks it), for at
// most `seconds`; `closed` tells whether the peer closed it in that time.
std::string ReadUntilClosed(int fd, double seconds, bool* closed = nullptr);

// Sends every byte, in as many calls as the socket takes; stops early when
// the peer has closed.
void SendAll(int fd, const std::string& bytes);

// The FastCGI parameters of a POST of student 123456's report (the body
// "Matricula=123456"), and the page the CGI program gives for it on a site
// with that deployment.
std::map<std::string, std::string> ReportPost();
std::string CgiReportPage(const std::map<std::string, std::string>& deployment,
                          const std::string& workdir);

class FastCgiProcess {
 public:
  // Starts program (build/quilmaro.exe when empty) in workdir with env as its
  // whole environment.
  FastCgiProcess(const std::string& workdir, const std::map<std::string, std::string>& env,
                 const std::string& program = "");
  ~FastCgiProcess();  // SIGTERM, then waits
  FastCgiProcess(const FastCgiProcess&) = delete;
  FastCgiProcess& operator=(const FastCgiProcess&) = delete;

  // One request on a connection of its own: the params, the body as STDIN
  // (and, unless body_ends is false, the empty record that ends it).
  FastCgiAnswer Ask(const std::map<std::string, std::string>& params, const std::string& body,
                    bool body_ends = true);
  // What the process has written to standard error.
  std::string Stderr() const;
  pid_t pid() const { return pid_; }
  // A connection of the caller's own, to do with as a misbehaving server
  // would; -1 when it cannot connect. With wait false the socket is
  // non-blocking, and a full listening backlog fails rather than waits.
  int Connect(bool wait = true);
  // Whether the process still runs.
  bool Running();
  // Waits up to seconds for the process to end by itself: its exit status,
  // or -1 when it still runs (or a signal ended it).
  int ExitStatus(double seconds);
  // Sends SIGTERM and waits up to `seconds` for the exit; its status from
  // waitpid, or -1 when it still runs (it is then killed).
  int StopWithin(double seconds);

 private:
  TempDir dir_;
  std::string socket_path_;
  pid_t pid_ = -1;
};
