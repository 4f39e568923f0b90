#include "gateway/request.h"

#include <cstdlib>

#include "platform/numbers.h"

RequestEnvironment request;
int64_t lines_written = 0;

std::string DeploymentValue(const char* variable, std::string_view fallback) {
  const char* value = std::getenv(variable);
  return value ? std::string(value) : std::string(fallback);
}

unsigned RequestTimeLimitSeconds() {
  std::string text = DeploymentValue("QUILMARO_TIME_LIMIT", "");
  unsigned seconds = 0;
  for (char c : text) {
    if (c < '0' || c > '9' || seconds > 3600) return QUILMARO_DEFAULT_TIME_LIMIT;
    seconds = seconds * 10 + static_cast<unsigned>(c - '0');
  }
  return seconds >= 1 && seconds <= 3600 ? seconds : QUILMARO_DEFAULT_TIME_LIMIT;
}

namespace {

std::string EnvironmentText(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

void CaptureRequest() {
  request.stdin_handle = GetStdHandle(kStdInputHandle);
  request.stdout_handle = GetStdHandle(kStdOutputHandle);
  request.stdout_start = RewindableOffset(request.stdout_handle);
  request.admin_address = DeploymentValue("QUILMARO_ADMIN", QUILMARO_DEFAULT_ADMIN);

  struct Variable {
    const char* name;
    std::string RequestEnvironment::*field;
  };
  static constexpr Variable kVariables[] = {
      {"HTTP_ACCEPT", &RequestEnvironment::HTTP_ACCEPT},
      {"AUTH_TYPE", &RequestEnvironment::AUTH_TYPE},
      {"CONTENT_LENGTH", &RequestEnvironment::CONTENT_LENGTH},
      {"CONTENT_TYPE", &RequestEnvironment::CONTENT_TYPE},
      {"HTTP_COOKIE", &RequestEnvironment::HTTP_COOKIE},
      {"GATEWAY_INTERFACE", &RequestEnvironment::GATEWAY_INTERFACE},
      {"PATH_INFO", &RequestEnvironment::PATH_INFO},
      {"PATH_TRANSLATED", &RequestEnvironment::PATH_TRANSLATED},
      {"QUERY_STRING", &RequestEnvironment::QUERY_STRING},
      {"HTTP_REFERER", &RequestEnvironment::HTTP_REFERER},
      {"REMOTE_ADDR", &RequestEnvironment::REMOTE_ADDR},
      {"REMOTE_HOST", &RequestEnvironment::REMOTE_HOST},
      {"REMOTE_IDENT", &RequestEnvironment::REMOTE_IDENT},
      {"REMOTE_USER", &RequestEnvironment::REMOTE_USER},
      {"REQUEST_METHOD", &RequestEnvironment::REQUEST_METHOD},
      {"SCRIPT_NAME", &RequestEnvironment::SCRIPT_NAME},
      {"SERVER_SOFTWARE", &RequestEnvironment::SERVER_SOFTWARE},
      {"SERVER_NAME", &RequestEnvironment::SERVER_NAME},
      {"SERVER_PORT", &RequestEnvironment::SERVER_PORT},
      {"SERVER_PROTOCOL", &RequestEnvironment::SERVER_PROTOCOL},
      {"HTTP_USER_AGENT", &RequestEnvironment::HTTP_USER_AGENT},
  };
  for (const Variable& v : kVariables) request.*v.field = EnvironmentText(v.name);

  request.content_length = LeadingNumberToInt32(request.CONTENT_LENGTH);
  request.FieldPairs.assign(1, FieldPair{});
}

void WriteLine(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 2);
  line.append(text);
  line.append("\r\n");
  WriteFile(request.stdout_handle, line.data(), line.size());
  ++lines_written;
}

void WritePartialLine(std::string_view text) {
  WriteFile(request.stdout_handle, text.data(), text.size());
  ++lines_written;
}

void WritePageHead(std::string_view title) {
  WriteLine("<HTML><HEAD><TITLE>" + std::string(title) + "</TITLE></HEAD>");
  WriteLine("<BODY>");
}

void WritePageTail() { WriteLine("</BODY></HTML>"); }
