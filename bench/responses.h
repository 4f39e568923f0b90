// The response bytes of a floor, taken in at build time from the files that
// RESPONSE and POST_RESPONSE name (quoted paths; POST_RESPONSE defaults to
// RESPONSE): the program's own responses, so that a floor sends exactly the
// bytes of the program it is set against.
#ifndef QUILMARO_BENCH_RESPONSES_H
#define QUILMARO_BENCH_RESPONSES_H

#ifndef RESPONSE
#error "define RESPONSE as the quoted path of the response file"
#endif
#ifndef POST_RESPONSE
#define POST_RESPONSE RESPONSE
#endif

__asm__(".section .rodata\n"
        "response_start:\n"
        ".incbin \"" RESPONSE "\"\n"
        "response_end:\n"
        "post_response_start:\n"
        ".incbin \"" POST_RESPONSE "\"\n"
        "post_response_end:\n"
        ".previous\n");
extern const char response_start[] __asm__("response_start");
extern const char response_end[] __asm__("response_end");
extern const char post_response_start[] __asm__("post_response_start");
extern const char post_response_end[] __asm__("post_response_end");

#endif
