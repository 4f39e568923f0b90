// The floor of any CGI program: it reads the request body a server hands it
// and writes a fixed response with one write(2). Built with
//   cc -O2 -DRESPONSE='"path/of/response"' floor.c
// the response bytes are those of the file at that path, taken in at build
// time, so the floor serves exactly the bytes of the program it is set against.
#include <stdlib.h>
#include <unistd.h>

#ifndef RESPONSE
#error "define RESPONSE as the quoted path of the response file"
#endif

__asm__(".section .rodata\n"
        "response_start:\n"
        ".incbin \"" RESPONSE "\"\n"
        "response_end:\n"
        ".previous\n");
extern const char response_start[] __asm__("response_start");
extern const char response_end[] __asm__("response_end");

int main(void) {
  // Drain the body, as every CGI program must before the server sees it
  // answered; a GET has none.
  const char* length = getenv("CONTENT_LENGTH");
  long missing = length ? atol(length) : 0;
  char buffer[4096];
  while (missing > 0) {
    ssize_t n = read(0, buffer, missing < (long)sizeof buffer ? (size_t)missing : sizeof buffer);
    if (n <= 0) break;
    missing -= n;
  }
  ssize_t ignored = write(1, response_start, response_end - response_start);
  (void)ignored;
  return 0;
}
