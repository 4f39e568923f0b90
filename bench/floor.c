// The floor of any CGI program: it reads the request body a server hands it
// and writes a fixed response with one write(2). Built with
//   cc -O2 -DRESPONSE='"path/of/response"' floor.c
// the response bytes are those of the file at that path, taken in at build
// time, so the floor serves exactly the bytes of the program it is set
// against. With -DPOST_RESPONSE='"path"' as well, a POST gets the bytes of
// that second file instead (the load test's mix of GET and POST). With
// -DPER_LINE it writes the same bytes a line at a time, one write(2) per
// CR LF, as the program must: the floor of a CGI program that sends each
// line the moment it has it.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "responses.h"

int main(void) {
  // Drain the body, as a CGI program must read what the server sends.
  const char* length = getenv("CONTENT_LENGTH");
  long missing = length ? atol(length) : 0;
  char buffer[4096];
  while (missing > 0) {
    ssize_t n = read(0, buffer, missing < (long)sizeof buffer ? (size_t)missing : sizeof buffer);
    if (n <= 0) break;
    missing -= n;
  }
  const char* method = getenv("REQUEST_METHOD");
  int post = method && strcmp(method, "POST") == 0;
  const char* start = post ? post_response_start : response_start;
  const char* end = post ? post_response_end : response_end;
#ifdef PER_LINE
  while (start < end) {
    const char* line_end = start;
    while (line_end + 1 < end && !(line_end[0] == '\r' && line_end[1] == '\n')) ++line_end;
    line_end = line_end + 2 <= end ? line_end + 2 : end;
    ssize_t ignored = write(1, start, line_end - start);
    (void)ignored;
    start = line_end;
  }
#else
  ssize_t ignored = write(1, start, end - start);
  (void)ignored;
#endif
  return 0;
}
