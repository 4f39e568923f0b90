// Runs the built program as a web server would: an exact environment, a body
// on standard input, a working directory with templates, and standard output
// a pipe or a regular file.
#pragma once

#include <map>
#include <string>
#include <vector>

enum class Output { kPipe, kFile };

struct CgiRequest {
  std::map<std::string, std::string> env;
  std::vector<std::string> body_pieces;  // written one by one, with a pause between
  std::string workdir;
  Output output = Output::kPipe;
  bool close_stdout_at_once = false;  // the reader goes away before reading
};

struct CgiResult {
  std::string out;     // every byte the program wrote
  int exit_status = -1;  // -1 when a signal ended it
  int signal = 0;
};

CgiResult RunCgi(const CgiRequest& request, const std::string& program = "");

// The program under test (build/quilmaro.exe).
std::string QuilmaroExe();
std::string QuilmaroImport();

// A temporary directory, removed with its contents at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void WriteFile(const std::string& path, const std::string& bytes);
std::string ReadFileBytes(const std::string& path);

// UTF-8 test text in the program's code page.
std::string Cp(const std::string& utf8);

// The sample database built from tests/fixtures/ssc-sample.sql by the
// importer, once per test process.
const std::string& SampleDatabase();
std::string FixturePath(const std::string& name);

// The small templates the end-to-end tests use.
inline const char kTop[] = "Content-Type: text/html; charset=windows-1252\r\n\r\n<TOP>\r\n";
inline const char kBottom[] = "<BOTTOM>\r\n";

// A working directory holding kTop and kBottom, and the environment of a
// request against the sample database.
struct Site {
  TempDir dir;
  Site();
  std::map<std::string, std::string> Env(const std::string& method) const;
};
