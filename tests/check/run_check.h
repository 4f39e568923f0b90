// quilmaro-check run as a monitoring system runs it, and what its output
// is read by.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <ctime>
#include <map>
#include <string>

// Runs a shell command to its end, keeping output and exit status together, so that tests can
// match the output by line starts; a file can be backdated beforehand.
struct Check {
  std::string out;
  int status;
};

inline Check RunCommand(const std::string& command) {
  Check check{"", -1};
  FILE* pipe = popen(command.c_str(), "r");
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) check.out.append(buffer, n);
  int status = pclose(pipe);
  // -1 lies outside the exit statuses, 0 to 255, so an abnormal end matches none.
  check.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return check;
}

// Runs quilmaro-check with exactly these QUILMARO_* values.
inline Check RunCheck(const std::map<std::string, std::string>& env, const std::string& args) {
  std::string command = "env -i PATH=/usr/bin:/bin";
  // Single quotes keep the shell from expanding a value such as ^([0-9]{6})$; the value itself
  // must hold none.
  for (const auto& [k, v] : env) command += " '" + k + "=" + v + "'";
  return RunCommand(command + " " + QUILMARO_CHECK_PATH + " " + args + " 2>&1");
}

inline bool HasLine(const std::string& out, const std::string& start) {
  // A start ending in "\n" demands the whole line.
  return out.rfind(start, 0) == 0 || out.find("\n" + start) != std::string::npos;
}

inline std::string FirstLine(const std::string& out) { return out.substr(0, out.find('\n')); }

inline void SetAge(const std::string& path, long long seconds) {
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = time(nullptr) - seconds;
  times[0].tv_nsec = times[1].tv_nsec = 0;
  // A failure returns from here only; the calling test goes on.
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}
