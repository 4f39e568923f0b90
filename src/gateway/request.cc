#include "gateway/request.h"

#include <cstdlib>

#include "platform/failure.h"
#include "platform/io.h"
#include "platform/numbers.h"

std::optional<std::string_view> ProcessVariables::Find(const char* name) const {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string_view(value);
}

size_t DescriptorInput::Read(char* buffer, size_t size) { return ReadSome(fd_, buffer, size); }

void CaptureRequest(RequestEnvironment& request) {
  // Once per request where a FastCGI request's parameters may carry them.
  request.settings = request.process_settings ? *request.process_settings
                                              : ReadDeploymentSettings(request.variables);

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
  for (const Variable& v : kVariables)
    request.*v.field = std::string(request.variables.Find(v.name).value_or(""));

  request.content_length = LeadingNumberToInt32(request.CONTENT_LENGTH);
  request.FieldPairs.assign(1, FieldPair{});
  if (!request.settings.fault.empty()) throw Failure(kNotConfiguredCode, request.settings.fault);
}

void WriteLine(RequestEnvironment& request, std::string_view text) {
  request.output.WriteLine(text);
  ++request.lines_written;
}

void WritePartialLine(RequestEnvironment& request, std::string_view text) {
  request.output.Write(text);
  ++request.lines_written;
}

void WritePageHead(RequestEnvironment& request, std::string_view title) {
  WriteLine(request, "<HTML><HEAD><TITLE>" + std::string(title) + "</TITLE></HEAD>");
  WriteLine(request, "<BODY>");
}

void WritePageTail(RequestEnvironment& request) { WriteLine(request, "</BODY></HTML>"); }
