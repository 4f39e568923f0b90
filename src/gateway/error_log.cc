#include "gateway/error_log.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <string>

#include "gateway/request.h"
#include "platform/failure.h"

namespace {

void AppendOneLine(std::string& line, std::string_view text) {
  for (char c : text)
    line.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? ' ' : c);
}

}  // namespace

LogStamp StampFor(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return LogStamp::kNothing;
  if (S_ISREG(st.st_mode)) return LogStamp::kTimeAndClient;
  if (S_ISSOCK(st.st_mode)) return LogStamp::kClient;
  return LogStamp::kNothing;
}

std::string LinePrefix(LogStamp stamp, long long unix_time, std::string_view client) {
  std::string line;
  if (stamp == LogStamp::kTimeAndClient) {
    // UTC: the local zone's file may lie outside the sandbox.
    time_t t = static_cast<time_t>(unix_time);
    struct tm utc;
    char text[32];
    if (gmtime_r(&t, &utc) && strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ ", &utc))
      line += text;
  }
  if (stamp != LogStamp::kNothing && !client.empty()) {
    line += "client ";
    AppendOneLine(line, client);
    line += ": ";
  }
  // argv[0] as the server started it: quilmaro.exe also when its companion
  // took the request over, since the companion keeps the arguments.
  line += program_invocation_short_name;
  line += ": ";
  return line;
}

std::string FailureLine(LogStamp stamp, long long unix_time, std::string_view client,
                        std::string_view page, const Failure& failure) {
  std::string line = LinePrefix(stamp, unix_time, client);
  line += page;
  line += ": failure " + std::to_string(failure.code()) + ": ";
  AppendOneLine(line, failure.description());
  line.push_back('\n');
  return line;
}

void LogFailedRequest(const RequestVariables& variables, std::string_view page,
                      const Failure& failure) {
  std::string line = FailureLine(StampFor(STDERR_FILENO), time(nullptr),
                                 variables.Find("REMOTE_ADDR").value_or(""), page, failure);
  // One write, so that lines of concurrent requests do not interleave.
  [[maybe_unused]] ssize_t written = write(STDERR_FILENO, line.data(), line.size());
}

void LogSlowRequest(const RequestVariables& variables, int64_t ms, int64_t threshold_ms) {
  std::string line = LinePrefix(StampFor(STDERR_FILENO), time(nullptr),
                                variables.Find("REMOTE_ADDR").value_or(""));
  // The method is the client's: only its first letters, on the line.
  std::string_view method = variables.Find("REQUEST_METHOD").value_or("-");
  line += "slow request: ";
  AppendOneLine(line, method.substr(0, 16));
  line += " took " + std::to_string(ms) + " ms (over " + std::to_string(threshold_ms) + " ms)\n";
  [[maybe_unused]] ssize_t written = write(STDERR_FILENO, line.data(), line.size());
}

std::string_view LookupEventText(LookupEvent event) {
  switch (event) {
    case LookupEvent::kUnregistered:
      return "lookup of an unregistered ID";
    case LookupEvent::kAnotherStudent:
      return "lookup refused: the ID is not the login's";
    case LookupEvent::kNoLogin:
      break;
  }
  return "lookup refused: no login that QUILMARO_LOGIN matches in REMOTE_USER: "
         "the web server's authentication is missing";
}

void LogLookup(const RequestVariables& variables, LookupEvent event) {
  std::string line = LinePrefix(StampFor(STDERR_FILENO), time(nullptr),
                                variables.Find("REMOTE_ADDR").value_or(""));
  line += LookupEventText(event);
  line.push_back('\n');
  [[maybe_unused]] ssize_t written = write(STDERR_FILENO, line.data(), line.size());
}
