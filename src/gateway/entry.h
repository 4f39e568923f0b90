// The entry of every request and the trap of last resort.
#pragma once

// Runs the request to the end of the process: capture, form input, then the
// application's HandleRequest. A failure that nothing below handles ends in the
// internal error page.
[[noreturn]] void RunRequest();

// Writes the internal error page from where the program's output began, when
// standard output is a file it can rewind (cutting whatever followed), or
// after the lines already written on a stream. Lets no failure out.
void WriteFailurePage();

// The application, defined by it; called once the form input is read.
void HandleRequest();

// Exit status after a page the application wrote, and after the internal
// error page.
inline constexpr int kExitNormal = 0;
inline constexpr int kExitInternalError = 2;
