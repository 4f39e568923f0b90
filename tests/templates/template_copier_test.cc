#include "templates/template_copier.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "gateway/request.h"
#include "platform/failure.h"
#include "support/failure_of.h"
#include "support/run_cgi.h"

namespace {

ProcessVariables variables;
struct NoInput : RequestInput {
  size_t Read(char*, size_t) override { return 0; }
} no_input;

// Copies a template with standard output sent to a file, and returns what
// reached it.
std::string Copy(const std::string& bytes) {
  TempDir dir;
  WriteFile(dir.File("t.html"), bytes);
  StringWriter out;
  RequestEnvironment request(variables, no_input, out);
  CopyTemplate(request, dir.File("t.html"));
  return out.bytes();
}

TEST(CopyTemplate, EndsEveryLineWithCrLf) {
  struct Case {
    std::string file;
    std::string copied;
  } cases[] = {
      {"a\r\nb\r\n", "a\r\nb\r\n"},                 // byte for byte
      {"a\r\nb", "a\r\nb\r\n"},                     // the last line gains its end
      {"a\rb\r", "a\r\nb\r\n"},                     // CR alone ends a line
      {"a\nb\n", "a\nb\n\r\n"},                     // LF alone is an ordinary character
      {"head: x\r\n\r\n<html>\r\n", "head: x\r\n\r\n<html>\r\n"},  // the header's empty line
      {"\r\n\r\n", "\r\n\r\n"},
      {"\r\r\n\n", "\r\n\r\n\n\r\n"},
      {"", ""},
      {std::string("\0\xE1\r\n", 4), std::string("\0\xE1\r\n", 4)},
  };
  for (const Case& c : cases) EXPECT_EQ(Copy(c.file), c.copied) << testing::PrintToString(c.file);
}

TEST(CopyTemplate, CopiesAFileLargerThanItsReadsAndLongLinesInPieces) {
  std::string line(3 * 1024 * 1024 + 7, 'x');  // longer than any line held at once
  std::string file = line + "\r\n" + std::string(100000, 'y') + "\r" + "z";
  EXPECT_EQ(Copy(file), line + "\r\n" + std::string(100000, 'y') + "\r\nz\r\n");
}

TEST(CopyTemplate, AFileThatCannotBeOpenedIsAFailureWithErrno) {
  TempDir dir;
  struct Case {
    std::string path;
    int code;
    std::string description;
  } cases[] = {
      {dir.File("missing.html"), ENOENT, "Cannot open " + dir.File("missing.html") + ": No such file or directory"},
      {dir.path(), EISDIR, "Cannot open " + dir.path() + ": Is a directory"},
  };
  for (const Case& c : cases) {
    StringWriter out;
    RequestEnvironment request(variables, no_input, out);
    auto failure = FailureOf([&] { CopyTemplate(request, c.path); });
    ASSERT_TRUE(failure) << c.path;
    EXPECT_EQ(failure->code(), c.code);
    EXPECT_EQ(failure->description(), c.description);
  }
}

}  // namespace
