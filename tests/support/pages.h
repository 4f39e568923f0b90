// The pages the program writes, as kept under tests/fixtures/pages/: each one
// made once by the program and read line by line against the texts it must
// write, one file per kind of page (tests/fixtures/README.md). A test
// that needs a page with another value (a notice's message, a failure, a
// host) takes the kept page and swaps that one value in; no page is typed
// out here.
#pragma once

#include <string>

// The bytes of tests/fixtures/pages/<name>.
std::string GoldenPage(const std::string& name);

// What a kept page holds between the two templates of the test site (kTop,
// kBottom).
std::string BetweenTemplates(const std::string& page);

// The form's blocks, with its target and home link on host.
std::string FormBlocks(const std::string& host = "example.edu");
// The notice's block with message (UTF-8).
std::string NoticeBlock(const std::string& message);
// The unexpected-error block with a failure's code and description (UTF-8).
std::string UnexpectedErrorBlock(const std::string& code, const std::string& description);
// The internal error page with failure_text (UTF-8), with its header block
// when it begins the response.
std::string InternalErrorPage(const std::string& failure_text, bool with_header,
                              const std::string& script = "/cgi-bin/quilmaro/quilmaro.exe",
                              const std::string& admin = "admin@example.edu");

// The SSP statement asks for no order, so its rows are compared as a set:
// within that section the row lines are sorted after checking that they are
// numbered 1, 2, ... in the order written.
std::string WithSspRowsSorted(const std::string& page);
