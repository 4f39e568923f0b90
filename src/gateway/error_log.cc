#include "gateway/error_log.h"

#include <errno.h>
#include <unistd.h>

#include <string>

#include "platform/failure.h"

void LogFailedRequest(std::string_view page, const Failure& failure) {
  // argv[0] as the server started it: quilmaro.exe also when its companion
  // took the request over, since the companion keeps the arguments.
  std::string line = program_invocation_short_name;
  line += ": ";
  line += page;
  line += ": failure " + std::to_string(failure.code()) + ": ";
  for (char c : failure.description())
    line.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? ' ' : c);
  line.push_back('\n');
  // One write, so that lines of concurrent requests do not interleave.
  [[maybe_unused]] ssize_t written = write(STDERR_FILENO, line.data(), line.size());
}
