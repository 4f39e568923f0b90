/*
 * Runs the CGI program the way a web server starts it and judges the page that comes back.
 * CheckPage makes the request and hands it to RunProgram, which forks a child with the right
 * environment, feeds it the body, and collects standard output in a temporary file and standard
 * error through a pipe. The result then passes a fixed order of tests: exit status, standard
 * error, the templates around the page, and last whether it is a report or a notice. The child
 * inherits this process's environment, so the deployment values must be set before either is
 * called.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "check/checks.h"
#include "gateway/error_log.h"

extern char** environ;

namespace {

// The child wrote through a duplicate of this descriptor, which shares its offset, so the offset
// stands at the end of the output until the seek takes it back.
std::string ReadFd(int fd) {
  std::string bytes;
  char buffer[65536];
  lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) bytes.append(buffer, n);
  return bytes;
}

// A file that cannot be opened gives empty text here; CheckTemplates is the check that reports it.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

// A failure before the fork leaves status at -1 and puts the system's reason in err, so a caller
// tests status first.
ProgramRun RunProgram(const CheckTarget& target, const std::string& method, const std::string& body,
                      const std::string& login) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    // rfind at position 0 is a prefix test. These three must not leak in from the caller's shell:
    // REMOTE_USER comes from login alone, and QUERY_STRING is set empty below.
    if (entry.rfind("PATH_INFO=", 0) != 0 && entry.rfind("QUERY_STRING=", 0) != 0 &&
        entry.rfind("REMOTE_USER=", 0) != 0)
      env.push_back(entry);
  }
  if (!login.empty()) env.push_back("REMOTE_USER=" + login);
  for (std::string v : {"GATEWAY_INTERFACE=CGI/1.1", "SERVER_PROTOCOL=HTTP/1.1",
                        "SERVER_SOFTWARE=quilmaro-check", "REMOTE_ADDR=127.0.0.1",
                        "SCRIPT_NAME=/cgi-bin/quilmaro/quilmaro.exe", "QUERY_STRING="})
    env.push_back(v);
  env.push_back("REQUEST_METHOD=" + method);
  if (method == "POST") {
    // Counted in bytes: "Matricula=100000&Consultar=Consultar" gives CONTENT_LENGTH=36.
    env.push_back("CONTENT_LENGTH=" + std::to_string(body.size()));
    env.push_back("CONTENT_TYPE=application/x-www-form-urlencoded");
  }
  std::vector<char*> envp;
  // The pointers lead into the strings of env, so env must not change from here until the execve.
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  ProgramRun run;
  FILE* out = std::tmpfile();
  // Standard error a pipe, read as a server reads it: the program's line
  // then carries no time of its own. One line fits the pipe.
  int in[2], err[2];
  if (!out || pipe(in) != 0 || pipe(err) != 0) {
    run.err = std::strerror(errno);
    return run;
  }
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(fileno(out), 1);
    dup2(err[1], 2);
    close(in[0]);
    // While the child held its own copy of the write end, its standard input would never reach an
    // end.
    close(in[1]);
    close(err[0]);
    close(err[1]);
    // 126 and 127 follow the shell's convention for a command that cannot be run or found. _exit
    // leaves the stdio buffers copied from the parent unflushed. A relative program path is
    // resolved in target.folder, as the chdir comes first.
    if (chdir(target.folder.c_str()) != 0) _exit(126);
    char* argv[] = {const_cast<char*>(target.program.c_str()), nullptr};
    execve(argv[0], argv, envp.data());
    _exit(127);
  }
  close(in[0]);
  close(err[1]);
  // Without this, drain() would wait inside read for a silent program, and the 30 s limit would
  // not be looked at.
  fcntl(err[0], F_SETFL, O_NONBLOCK);
  // A program that exits without reading its input would otherwise kill this process at the write.
  // The setting lasts beyond this call.
  signal(SIGPIPE, SIG_IGN);
  [[maybe_unused]] ssize_t written = write(in[1], body.data(), body.size());  // fits the pipe
  close(in[1]);
  int status = 0;
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  char buffer[4096];
  auto drain = [&] {
    for (ssize_t n; (n = read(err[0], buffer, sizeof buffer)) > 0;) run.err.append(buffer, n);
  };
  while (waitpid(pid, &status, WNOHANG) == 0) {
    drain();  // a program that writes more than the pipe holds is not stopped by it
    if (std::chrono::steady_clock::now() > limit) {
      // The second waitpid blocks until the killed child is reaped. Its status is then a signal's,
      // so run.status stays -1.
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      run.err = "no answer in 30 s; " + run.err;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the report's time is measured
  }
  if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
  run.out = ReadFd(fileno(out));
  // What the program wrote between the last drain in the loop and its exit is still in the pipe.
  drain();
  close(err[0]);
  std::fclose(out);
  return run;
}

Verdict CheckPage(const CheckTarget& target, bool form, const std::string& student_id,
                  double& seconds) {
  // Without an ID of the database, one of six digits still runs the lookups.
  std::string id = student_id.empty() ? "100000" : student_id;
  std::string what = form ? "form" : "report";
  auto start = std::chrono::steady_clock::now();
  ProgramRun run = form ? RunProgram(target, "GET", "", "")
                        : RunProgram(target, "POST", "Matricula=" + id + "&Consultar=Consultar",
                                     target.login);
  seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::string top = ReadFile(target.folder + "/arriba.html");
  std::string bottom = ReadFile(target.folder + "/abajo.html");
  std::string request = form ? "GET" : "POST of " + id;
  // A POST of an ID that the database lacks logs that lookup: the page is
  // still a report.
  std::string err = run.err;
  std::string unregistered = std::string(LookupEventText(LookupEvent::kUnregistered)) + "\n";
  if (err.ends_with(": " + unregistered) && err.find('\n') == err.size() - 1) err.clear();
  // Only the first line goes into the verdict; without a line end, find gives npos and the whole
  // text stays.
  err = err.substr(0, err.find('\n'));
  if (run.status != 0)
    return {false, what,
            request + " ended with " +
                (run.status < 0 ? std::string("a signal") : "exit status " + std::to_string(run.status)) +
                (err.empty() ? "" : ": " + err)};
  // Bound to a login, a notice is the likelier fault, and its line is said
  // by the hint.
  bool notice = !form && run.out.find("Nombre: ") == std::string::npos;
  if (notice && target.login_bound && err.find(": lookup refused: ") != std::string::npos)
    err.clear();
  if (!err.empty()) return {false, what, request + " wrote on standard error: " + err};
  // The size test comes first: it keeps the subtraction below from wrapping, and keeps one stretch
  // of output from counting as both templates. With templates of 6 bytes each, a page of 10 fails
  // here.
  bool framed = run.out.size() >= top.size() + bottom.size() && run.out.compare(0, top.size(), top) == 0 &&
                run.out.compare(run.out.size() - bottom.size(), bottom.size(), bottom) == 0;
  if (!framed)
    return {false, what, request + " did not come out between the two templates"};
  if (notice)
    return {false, what,
            request + " gives a notice, not a report: " +
                (target.login_bound ? "is the ID six digits, and --login that student's login?"
                                    : "is the ID six digits?")};
  return {true, what,
          request + " gives " + (form ? "the form" : "a report") + " (" +
              std::to_string(run.out.size()) + " bytes), exit 0"};
}
