// A FastCGI request as the gateway sees a request: its parameters play the
// part of the CGI environment (the deployment values QUILMARO_* fall back to
// the process environment when the web server does not pass them), its
// STDIN records are the body, its STDOUT records the response.
#pragma once

#include "gateway/fastcgi/connection.h"
#include "gateway/request.h"
#include "gateway/response.h"

class FastCgiVariables : public RequestVariables {
 public:
  explicit FastCgiVariables(const fastcgi::Request& request) : request_(request) {}
  std::optional<std::string_view> Find(const char* name) const override;

 private:
  const fastcgi::Request& request_;
  ProcessVariables process_;
};

class FastCgiInput : public RequestInput {
 public:
  explicit FastCgiInput(fastcgi::Request& request) : request_(request) {}
  size_t Read(char* buffer, size_t size) override { return request_.ReadStdin(buffer, size); }

 private:
  fastcgi::Request& request_;
};

// Lines are gathered and go out at the end of the request
// (fastcgi::Request::End), in one sendmsg with END_REQUEST, or in pieces once
// a large page passes the layer's threshold, or when the hours query asks
// for a flush before it waits on a database server: a stream, never
// rewound. A report on a file asks for none, so it costs the web server one
// wake-up. (Built with
// QUILMARO_FASTCGI_FLUSH_EACH_LINE, each line goes out as it is written: a
// build for measuring what that costs, docs/performance.md.)
class FastCgiWriter : public ResponseWriter {
 public:
  explicit FastCgiWriter(fastcgi::Request& request) : request_(request) {}
  void Write(std::string_view bytes) override {
    request_.Write(bytes);
    if (QUILMARO_FASTCGI_FLUSH_EACH_LINE) request_.Flush();
  }
  // Gathered as they come: no line is put together first.
  void WriteLine(std::string_view text) override {
    request_.Write(text);
    Write("\r\n");
  }
  void Flush() override { request_.Flush(); }

 private:
  fastcgi::Request& request_;
};
