#include "templates/template_copier.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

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

std::string CopyOf(const std::string& path) {
  StringWriter out;
  RequestEnvironment request(variables, no_input, out);
  CopyTemplate(request, path);
  return out.bytes();
}

// A file written and rewritten in place to the same size, within one step
// of the file system's clock, keeps its times: it must be read anew.
TEST(CopyTemplate, AFileRewrittenAtOnceInPlaceToTheSameSizeIsReadAnew) {
  TempDir dir;
  std::string path = dir.File("fresh.html");
  for (const char* text : {"AAAA\r\n", "BBBB\r\n", "CCCC\r\n"}) {
    WriteFile(path, text);
    EXPECT_EQ(CopyOf(path), text);
  }
}

// Once a file has been still long enough to be kept, each way of changing
// it is seen by the next copy: written in place to the same size, renamed
// over, made unreadable, removed, replaced by a folder.
TEST(CopyTemplate, AKeptFileChangedInAnyWayIsReadAnewOrRefused) {
  TempDir dir;
  struct Case {
    const char* name;
    std::function<void(const std::string&)> change;
    std::string copied;  // empty: the copy fails with code
    int code;
  } cases[] = {
      {"rewritten in place", [](const std::string& p) { WriteFile(p, "BBBB\r\n"); }, "BBBB\r\n", 0},
      {"renamed over",
       [&](const std::string& p) {
         WriteFile(p + ".new", "CCCC\r\n");
         std::filesystem::rename(p + ".new", p);
       },
       "CCCC\r\n", 0},
      {"made unreadable", [](const std::string& p) { chmod(p.c_str(), 0); }, "", EACCES},
      {"removed", [](const std::string& p) { std::filesystem::remove(p); }, "", ENOENT},
      {"a folder",
       [](const std::string& p) {
         std::filesystem::remove(p);
         std::filesystem::create_directory(p);
       },
       "", EISDIR},
  };
  for (const Case& c : cases) WriteFile(dir.File(c.name), "AAAA\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));  // still long enough
  bool root = geteuid() == 0;  // reads whatever the mode says
  for (const Case& c : cases) {
    std::string path = dir.File(c.name);
    ASSERT_EQ(CopyOf(path), "AAAA\r\n") << c.name;
    ASSERT_EQ(CopyOf(path), "AAAA\r\n") << c.name;  // from what was kept
    c.change(path);
    if (c.code == EACCES && root) continue;
    if (c.copied.empty()) {
      StringWriter out;
      RequestEnvironment request(variables, no_input, out);
      auto failure = FailureOf([&] { CopyTemplate(request, path); });
      ASSERT_TRUE(failure) << c.name;
      EXPECT_EQ(failure->code(), c.code) << c.name;
      EXPECT_EQ(out.bytes(), "") << c.name;
    } else {
      EXPECT_EQ(CopyOf(path), c.copied) << c.name;
    }
  }
}

}  // namespace
