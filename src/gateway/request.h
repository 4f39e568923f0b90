// One request: its record (the CGI variables, the form input, the failure
// text), where its body comes from and where its response goes. The entry
// point makes one for each request and passes it down to whatever reads the
// request or writes the response; nothing of it outlives the request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/deployment_settings.h"
#include "gateway/response.h"

struct FieldPair {
  std::string name;
  std::string value;
};

// Where the request's variables come from: the process environment under
// CGI; a FastCGI request's parameters, then the process environment, in
// the persistent mode.
class RequestVariables {
 public:
  virtual ~RequestVariables() = default;
  // The variable's value; nothing when it is unset.
  virtual std::optional<std::string_view> Find(const char* name) const = 0;
};

// The process environment (getenv).
class ProcessVariables : public RequestVariables {
 public:
  std::optional<std::string_view> Find(const char* name) const override;
};

// Where the request body comes from: standard input under CGI.
class RequestInput {
 public:
  virtual ~RequestInput() = default;
  // Up to size bytes; 0 at the end of the body or on any failure.
  virtual size_t Read(char* buffer, size_t size) = 0;
};

class DescriptorInput : public RequestInput {
 public:
  explicit DescriptorInput(int fd) : fd_(fd) {}
  size_t Read(char* buffer, size_t size) override;

 private:
  int fd_;
};

// The gateway's record of the request, filled by CaptureRequest before
// anything else runs.
struct RequestEnvironment {
  // process_settings: the settings the process read from variables already
  // (a CGI process, whose variables are its environment); without them
  // CaptureRequest reads them from variables.
  RequestEnvironment(const RequestVariables& variables, RequestInput& input,
                     ResponseWriter& output, const DeploymentSettings* process_settings = nullptr)
      : variables(variables), input(input), output(output), process_settings(process_settings) {}

  const RequestVariables& variables;
  RequestInput& input;
  ResponseWriter& output;
  const DeploymentSettings* process_settings;

  // The CGI variables, in the order of capture.
  std::string HTTP_ACCEPT;
  std::string AUTH_TYPE;
  std::string CONTENT_LENGTH;
  std::string CONTENT_TYPE;
  std::string HTTP_COOKIE;
  std::string GATEWAY_INTERFACE;
  std::string PATH_INFO;
  std::string PATH_TRANSLATED;
  std::string QUERY_STRING;
  std::string HTTP_REFERER;
  std::string REMOTE_ADDR;
  std::string REMOTE_HOST;
  std::string REMOTE_IDENT;
  std::string REMOTE_USER;
  std::string REQUEST_METHOD;
  std::string SCRIPT_NAME;
  std::string SERVER_SOFTWARE;
  std::string SERVER_NAME;
  std::string SERVER_PORT;
  std::string SERVER_PROTOCOL;
  std::string HTTP_USER_AGENT;

  int32_t content_length = 0;
  // The deployment's settings as this request sees them (CaptureRequest).
  DeploymentSettings settings;
  std::string failure_text;
  std::string form_data;
  std::vector<FieldPair> FieldPairs;  // entry 0 stays empty
  // Lines written so far; the internal error page asks whether it begins
  // the response.
  int64_t lines_written = 0;
};

// Captures the CGI variables and the deployment's settings. A bad setting
// is a failure (65004, the setting's line), raised once the variables that
// the internal error page shows are captured.
void CaptureRequest(RequestEnvironment& request);

// Writes text and CR LF in one write; the result is not examined.
void WriteLine(RequestEnvironment& request, std::string_view text);

// The front of a line too long to hold at once: the same bytes that
// WriteLine would send, in more than one write. The line ends with WriteLine.
void WritePartialLine(RequestEnvironment& request, std::string_view text);

void WritePageHead(RequestEnvironment& request, std::string_view title);
void WritePageTail(RequestEnvironment& request);
