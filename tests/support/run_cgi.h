// Runs the built program as a web server would: an exact environment, a body
// on standard input, a working directory with templates, and standard output
// a pipe or a regular file.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

enum class Output { kPipe, kFile };

struct CgiRequest {
  std::map<std::string, std::string> env;
  std::vector<std::string> body_pieces;  // written one by one, with a pause between
  std::string workdir;
  Output output = Output::kPipe;
  // For Output::kFile: bytes the file holds before the program starts (its
  // position after them), and whether it is opened for appending. The result
  // is the whole file.
  std::string file_prefix = {};
  bool file_append = false;
  // Standard input stays open after the body, until the program ends: a
  // client that never finishes sending.
  bool keep_stdin_open = false;
  bool close_stdout_at_once = false;  // the reader goes away before reading
  // The reader takes this many bytes, then goes away (-1: it reads to the end).
  long close_stdout_after = -1;
  // The pieces go in joined, one byte at a time, each only once the program
  // has taken the one before: every read it makes gets a single byte.
  bool one_byte_per_read = false;
  // When set, the output goes here as it arrives rather than into out, for
  // responses too large to hold.
  std::function<void(std::string_view)> output_sink = nullptr;
  // Run by root, the program loses the right to read past file permissions
  // (see FilePermissionsCanHold).
  bool respect_file_permissions = false;
  // A program still running after this long is killed (0: no limit).
  int timeout_ms = 0;
};

struct CgiResult {
  std::string out;     // every byte the program wrote
  std::string err;     // what it wrote to standard error
  int exit_status = -1;  // -1 when a signal ended it
  int signal = 0;
  bool timed_out = false;  // killed at the request's timeout
  long max_rss_kb = 0;     // the program's own peak resident set
  double seconds = 0;      // from start to exit
};

CgiResult RunCgi(const CgiRequest& request, const std::string& program = "");

// Whether respect_file_permissions can work here: always for a user other
// than root; for root, where it may drop the capabilities that override them.
bool FilePermissionsCanHold();

// The program under test (build/quilmaro.exe).
std::string QuilmaroExe();
// Its companion for Access files and PostgreSQL (build/quilmaro-full.exe).
std::string QuilmaroFullExe();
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

// An error log's text with the time that begins each line taken off; a
// line that lacks it is kept whole, so that a comparison shows it. The
// programs stamp the time when standard error is a file, as in RunCgi.
std::string WithoutLogTime(const std::string& log);

// UTF-8 test text in the program's code page.
std::string Cp(const std::string& utf8);

// The sample database built from tests/fixtures/ssc-sample.sql by the
// importer, once per test process.
const std::string& SampleDatabase();
std::string FixturePath(const std::string& name);

// Runs the statements on the SQLite database at path (created if need be),
// with the program's collation registered; a test failure when they fail.
void ExecSql(const std::string& path, const std::string& sql);

// A copy of the sample database at path, with the statements run on it.
std::string SampleDatabaseWith(const std::string& path, const std::string& sql);

// A copy of the sample database at path where student 123456 has `rows`
// more rows of one institution and period: a report as large as wanted (on
// 300,000 rows the page is about 17 MB).
std::string LargeReportDatabase(const std::string& path, int rows);

// Every student ID of the sample data (alumno and both registration tables),
// and one that is nowhere.
std::vector<std::string> SampleStudentIds();

// The small templates the end-to-end tests use, and their bytes as text.
inline const char kTop[] = "Content-Type: text/html; charset=windows-1252\r\n\r\n<TOP>\r\n";
inline const char kBottom[] = "<BOTTOM>\r\n";
inline const std::string kTopBytes = kTop;
inline const std::string kBottomBytes = kBottom;

// A working directory holding kTop and kBottom, and the environment of a
// request against the sample database.
struct Site {
  TempDir dir;
  Site();
  std::map<std::string, std::string> Env(const std::string& method) const;
  // The site's deployment values alone (QUILMARO_*), as a FastCGI process
  // gets them in its environment; QUILMARO_DB is db when one is given.
  std::map<std::string, std::string> Deployment(const std::string& db = "") const;
};

// A POST of the form-encoded body to the site, as a browser sends it, with
// extra variables set (or replaced) in its environment.
CgiRequest PostRequest(const Site& site, const std::string& body,
                       const std::map<std::string, std::string>& extra = {});

// A POST of the query form for that student ID, as a browser sends it, with
// QUILMARO_DB set to db (the sample database when empty), run by program
// (build/quilmaro.exe when empty).
CgiResult PostStudentId(const Site& site, const std::string& id, const std::string& db = "",
                        const std::string& program = "");
