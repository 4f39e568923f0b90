// A FastCGI responder for the tests and the fuzzer: it answers with its
// parameters, one "NAME=VALUE" line each, then "body:" and the body as read
// in pieces of five bytes, and ends with status 3. A parameter SKIP_BODY
// leaves the body unread (the layer reads it at the end).
#pragma once

#include <string>

#include "gateway/fastcgi/connection.h"

inline std::string EchoText(fastcgi::Request& request) {
  std::string text;
  for (const fastcgi::NameValue& p : request.Params())
    text.append(p.name).append("=").append(p.value).append("\n");
  if (request.Param("SKIP_BODY")) return text;
  text += "body:";
  char piece[5];
  while (size_t n = request.ReadStdin(piece, sizeof piece)) text.append(piece, n);
  return text;
}

inline void Echo(fastcgi::Request& request) {
  request.Write(EchoText(request));
  request.End(3);
}
