// The entry of every request and the trap of last resort.
#pragma once

#include <functional>

#include "gateway/request.h"

// Exit status after a page the application wrote, after the unexpected-
// error page of the application, and after the internal error page.
inline constexpr int kExitNormal = 0;
inline constexpr int kExitUnexpectedError = 1;
inline constexpr int kExitInternalError = 2;

// Thrown to end the request at once, after its page is complete (a notice,
// the unexpected-error page): nothing on the way resumes, and RunRequest
// returns the status. It is no Failure and no std::exception, and the traps
// let it pass.
struct RequestEnd {
  int status;
};

// The application's part of a request, called once the form input is read.
using RequestHandler = std::function<void(RequestEnvironment&)>;

// Runs the request to its end: capture, form input, then the handler. A
// failure that nothing below handles ends in the internal error page.
// Returns the request's exit status.
int RunRequest(RequestEnvironment& request, const RequestHandler& handle_request);

// Writes the internal error page from where the response began, when the
// output can be rewound (cutting whatever followed), or after the lines
// already written on a stream. Lets no failure out.
void WriteFailurePage(RequestEnvironment& request);
