#include "gateway/fastcgi_request.h"

#include <cstring>

std::optional<std::string_view> FastCgiVariables::Find(const char* name) const {
  if (std::optional<std::string_view> value = request_.Param(name)) return value;
  // The CGI variables are the request's alone; only the deployment's own
  // values may come from the process.
  if (std::strncmp(name, "QUILMARO_", 9) == 0) return process_.Find(name);
  return std::nullopt;
}
