// The request record of the gateway and the one path of the response.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/handles.h"

struct FieldPair {
  std::string name;
  std::string value;
};

// One per process, filled by CaptureRequest before anything else runs and read
// directly by the rest of the program.
struct RequestEnvironment {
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
  Handle stdin_handle = -1;
  Handle stdout_handle = -1;
  // Where this program's output began on standard output, when it is a file
  // the internal error page may rewind to; -1 for a stream.
  int64_t stdout_start = -1;
  std::string failure_text;
  std::string admin_address;
  std::string form_data;
  std::vector<FieldPair> FieldPairs;  // entry 0 stays empty
};

extern RequestEnvironment request;

// Lines written so far; the internal error page asks whether it begins the
// response.
extern int64_t lines_written;

// A deployment value: the environment variable when set, else the default.
std::string DeploymentValue(const char* variable, std::string_view fallback);

// The request's time limit in seconds, QUILMARO_TIME_LIMIT: a whole number
// from 1 to 3600; anything else (unset, empty, text) is the build's default.
unsigned RequestTimeLimitSeconds();

void CaptureRequest();

// Writes text and CR LF in one write; the result is not examined.
void WriteLine(std::string_view text);

// The front of a line too long to hold at once: the same bytes that WriteLine
// would send, in more than one write. The line ends with WriteLine.
void WritePartialLine(std::string_view text);

void WritePageHead(std::string_view title);
void WritePageTail();
