// Faults through the built program: files missing, damaged or unreadable, a
// reader or a writer that misbehaves, values larger than any browser sends.
// Each ends in the page the program's rules give (a notice, the unexpected-
// error page, the internal error page), by the program's own exit, within a
// bounded time and memory: never a crash, a hang or a partial page without
// its error block. (A missing or foreign database file, a locked database, a
// missing template, a reader gone before the response and a body shorter
// than its length are tested with the features they belong to.)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/pages.h"
#include "support/run_cgi.h"

namespace {


// Guards, not measurements: far above what any of these requests needs, so
// that only a runaway (a hang, a file or a table held whole) trips them.
constexpr int kTimeoutMs = 60000;
// (Under AddressSanitizer, whose quarantine holds freed memory, far more.)
#if defined(__SANITIZE_ADDRESS__)
constexpr long kMaxRssKb = 1024 * 1024;
#else
constexpr long kMaxRssKb = 64 * 1024;
#endif

CgiResult RunGuarded(CgiRequest request) {
  request.timeout_ms = kTimeoutMs;
  return RunCgi(request);
}

void ExpectOrderlyEnd(const CgiResult& r, int exit_status, const std::string& what) {
  EXPECT_FALSE(r.timed_out) << what;
  EXPECT_EQ(r.signal, 0) << what;
  EXPECT_EQ(r.exit_status, exit_status) << what;
  EXPECT_LE(r.max_rss_kb, kMaxRssKb) << what;
}

CgiRequest Post(const Site& site, const std::string& body) { return PostRequest(site, body); }

// The sample student whose report has a fixed order in both sections.
const char kId[] = "234567";
std::string BrunoReport() { return BetweenTemplates(GoldenPage("report-234567.html")); }

std::string Page(const std::string& content) { return kTopBytes + content + kBottomBytes; }

std::string Unexpected(const std::string& code, const std::string& description) {
  return Page(UnexpectedErrorBlock(code, description));
}

TEST(DatabaseFaults, DamagedFilesEndInTheUnexpectedErrorPage) {
  Site site;
  TempDir dir;
  std::string sample = ReadFileBytes(SampleDatabase());
  struct Case {
    std::string name;
    size_t length;  // the sample cut to this many bytes
    std::string code;
    std::string description;
  } cases[] = {
      {"magic-only.db", 16, "26", "file is not a database"},
      {"header-only.db", 100, "11", "database disk image is malformed"},
      {"first-page.db", 4096, "11", "database disk image is malformed"},
      {"half.db", sample.size() / 2, "11", "database disk image is malformed"},
  };
  for (const Case& c : cases) {
    WriteFile(dir.File(c.name), sample.substr(0, c.length));
    CgiRequest request = Post(site, std::string("Matricula=") + kId);
    request.env["QUILMARO_DB"] = dir.File(c.name);
    CgiResult r = RunGuarded(request);
    EXPECT_EQ(r.out, Unexpected(c.code, c.description)) << c.name;
    ExpectOrderlyEnd(r, 1, c.name);
  }
}

// Nothing but a regular file is read as the database: a FIFO would hold the
// open for ever (even for a GET, which asks the file's kind), a device has
// no end. Each is refused at once, and a GET never touches it.
TEST(DatabaseFaults, AnythingButARegularFileIsRefusedAtOnce) {
  Site site;
  TempDir dir;
  std::string fifo = dir.File("fifo.db");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", dir.File("zero.db"));
  std::string refused =
      Unexpected("14", "Cannot open the student hours database: not a regular file");
  for (const std::string& db : {fifo, dir.File("zero.db"), dir.path()}) {
    CgiRequest request = Post(site, std::string("Matricula=") + kId);
    request.env["QUILMARO_DB"] = db;
    CgiResult r = RunGuarded(request);
    EXPECT_EQ(r.out, refused) << db;
    ExpectOrderlyEnd(r, 1, db);
    CgiRequest get{site.Env("GET"), {}, site.dir.path()};
    get.env["QUILMARO_DB"] = db;
    r = RunGuarded(get);
    EXPECT_EQ(r.out, kTopBytes + FormBlocks() + kBottomBytes) << db;
    ExpectOrderlyEnd(r, 0, db);
  }
}

// A sort larger than SQLite's page cache spills to temporary storage; the
// sandbox lets the program create no file, so it stays in memory. 20,000
// rows, one of them with a name of 1 MB, are written whole.
TEST(DatabaseFaults, AReportWhoseSortOutgrowsTheCacheIsWrittenWhole) {
  Site site;
  TempDir dir;
  constexpr int kRows = 20000;
  std::string long_name(1 << 20, 'z');
  std::string db = SampleDatabaseWith(dir.File("large.db"),
          "INSERT INTO alumno VALUES (424242, 'Many Rows', 'x', 'y');"
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
              std::to_string(kRows) +
              ") INSERT INTO institucion SELECT 100000 + i, printf('Institution %05d', "
              "(i * 7919) % " + std::to_string(kRows) + ") FROM n;"
              "UPDATE institucion SET nombre_institucion = '" + long_name +
              "' WHERE id = 100001;"
              "INSERT INTO proyecto SELECT id, '2026A', id FROM institucion WHERE id > 100000;"
              "INSERT INTO registro SELECT 424242, '2026A', id, '1', 1, 1 FROM institucion "
              "WHERE id > 100000;");
  CgiRequest request = Post(site, "Matricula=424242");
  request.env["QUILMARO_DB"] = db;
  size_t rows = 0, bytes = 0;
  std::string tail;
  request.output_sink = [&](std::string_view piece) {
    bytes += piece.size();
    for (char c : piece) rows += c == '\n';
    tail = (tail + std::string(piece)).substr(std::max<size_t>(tail.size() + piece.size(), 4096) - 4096);
  };
  CgiResult r = RunGuarded(request);
  ExpectOrderlyEnd(r, 0, "large report");
  EXPECT_GT(bytes, size_t{1} << 20);
  EXPECT_NE(tail.find("<b>20000</b>"), std::string::npos) << tail;
  EXPECT_GT(rows, size_t{kRows});
}

TEST(DatabaseFaults, AnUnreadableFileEndsInTheUnexpectedErrorPage) {
  if (!FilePermissionsCanHold()) GTEST_SKIP() << "root here cannot be kept from reading a file";
  Site site;
  TempDir dir;
  std::string path = dir.File("unreadable.db");
  WriteFile(path, ReadFileBytes(SampleDatabase()));
  chmod(path.c_str(), 0);
  CgiRequest request = Post(site, std::string("Matricula=") + kId);
  request.env["QUILMARO_DB"] = path;
  request.respect_file_permissions = true;
  CgiResult r = RunGuarded(request);
  EXPECT_EQ(r.out, Unexpected("14", "Cannot open the student hours database: unable to open "
                                    "database file"));
  ExpectOrderlyEnd(r, 1, "unreadable");
}

// A template that cannot be read: the top one fails before anything is
// written, the bottom one after the whole form.
struct TemplateCase {
  const char* name;
  std::string page;
};

void ExpectTemplateFaults(const std::string& reason, int code, bool respect_permissions,
                          void (*spoil)(const std::string& path)) {
  std::string top_failure =
      "Cannot open arriba.html: " + reason + " Error Number =  " + std::to_string(code);
  std::string bottom_failure =
      "Cannot open abajo.html: " + reason + " Error Number =  " + std::to_string(code);
  TemplateCase cases[] = {
      {"arriba.html", InternalErrorPage(top_failure, true)},
      {"abajo.html", kTopBytes + FormBlocks() + InternalErrorPage(bottom_failure, false)},
  };
  for (const TemplateCase& c : cases) {
    Site site;
    spoil(site.dir.File(c.name));
    CgiRequest request{site.Env("GET"), {}, site.dir.path()};
    request.respect_file_permissions = respect_permissions;
    CgiResult r = RunGuarded(request);
    EXPECT_EQ(r.out, c.page) << c.name;
    ExpectOrderlyEnd(r, 2, c.name);
  }
}

TEST(TemplateFaults, AnUnreadableTemplateEndsInTheInternalErrorPage) {
  if (!FilePermissionsCanHold()) GTEST_SKIP() << "root here cannot be kept from reading a file";
  ExpectTemplateFaults("Permission denied", EACCES, true,
                       [](const std::string& path) { chmod(path.c_str(), 0); });
}

TEST(TemplateFaults, ADirectoryInPlaceOfATemplateEndsInTheInternalErrorPage) {
  ExpectTemplateFaults("Is a directory", EISDIR, false, [](const std::string& path) {
    unlink(path.c_str());
    mkdir(path.c_str(), 0700);
  });
}

// A FIFO would hold the open until a writer came, a device (here /dev/zero
// through a link) would be copied without end: only a regular file is a
// template, anything else is refused at once.
TEST(TemplateFaults, AFifoOrADeviceInPlaceOfATemplateIsRefusedAtOnce) {
  ExpectTemplateFaults("Not a regular file", EINVAL, false, [](const std::string& path) {
    unlink(path.c_str());
    mkfifo(path.c_str(), 0600);
  });
  ExpectTemplateFaults("Not a regular file", EINVAL, false, [](const std::string& path) {
    unlink(path.c_str());
    symlink("/dev/zero", path.c_str());
  });
}

// A stretch of a file or of the output: zeros, then a text.
struct Span {
  size_t zeros = 0;
  std::string text;
};

size_t SpansSize(const std::vector<Span>& spans) {
  size_t size = 0;
  for (const Span& span : spans) size += span.zeros + span.text.size();
  return size;
}

// Writes the spans as a sparse file: only the texts take room on disk.
void WriteSparse(const std::string& path, const std::vector<Span>& spans) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(SpansSize(spans))), 0);
  off_t at = 0;
  for (const Span& span : spans) {
    at += static_cast<off_t>(span.zeros);
    ASSERT_EQ(pwrite(fd, span.text.data(), span.text.size(), at),
              static_cast<ssize_t>(span.text.size()));
    at += static_cast<off_t>(span.text.size());
  }
  close(fd);
}

// Checks output against spans as it arrives, holding none of it.
class StreamCheck {
 public:
  explicit StreamCheck(std::vector<Span> spans) : spans_(std::move(spans)) {}

  void Take(std::string_view bytes) {
    while (!bytes.empty()) {
      while (span_ < spans_.size() && at_ == spans_[span_].zeros + spans_[span_].text.size()) {
        ++span_;
        at_ = 0;
      }
      if (span_ == spans_.size()) {  // more than expected
        Mismatch(total_);
        total_ += bytes.size();
        return;
      }
      const Span& span = spans_[span_];
      size_t n;
      if (at_ < span.zeros) {
        n = std::min(bytes.size(), span.zeros - at_);
        size_t nonzero = bytes.substr(0, n).find_first_not_of('\0');
        if (nonzero != std::string_view::npos) Mismatch(total_ + nonzero);
      } else {
        size_t offset = at_ - span.zeros;
        n = std::min(bytes.size(), span.text.size() - offset);
        if (bytes.substr(0, n) != std::string_view(span.text).substr(offset, n)) Mismatch(total_);
      }
      at_ += n;
      total_ += n;
      bytes.remove_prefix(n);
    }
  }

  size_t total() const { return total_; }
  // The offset of the first wrong byte, or npos.
  size_t first_mismatch() const { return first_mismatch_; }

 private:
  void Mismatch(size_t offset) { first_mismatch_ = std::min(first_mismatch_, offset); }

  std::vector<Span> spans_;
  size_t span_ = 0, at_ = 0, total_ = 0;
  size_t first_mismatch_ = std::string::npos;
};

TEST(TemplateFaults, AVeryLargeTemplateIsCopiedWithoutBeingHeld) {
  // 200 MB of lines around the 1 MB beyond which a line goes out in pieces:
  // one byte short of it, exactly it, one byte over, twice it, and one line
  // of the rest, which ends without a line end.
  constexpr size_t kMb = 1024 * 1024;
  constexpr size_t kSize = 200 * kMb;
  std::vector<Span> file = {{kMb - 1, "\r\n"}, {kMb, "\r"}, {kMb + 1, "\r\n"}, {2 * kMb, "\n"}};
  size_t used = SpansSize(file);
  file.push_back({kSize - used - 5, "<END>"});
  std::vector<Span> page = {{kMb - 1, "\r\n"}, {kMb, "\r\n"}, {kMb + 1, "\r\n"}, {2 * kMb, "\n"},
                           {kSize - used - 5, "<END>\r\n" + FormBlocks() + kBottomBytes}};
  Site site;
  WriteSparse(site.dir.File("arriba.html"), file);
  StreamCheck check(page);
  CgiRequest request{site.Env("GET"), {}, site.dir.path()};
  request.output_sink = [&](std::string_view bytes) { check.Take(bytes); };
  CgiResult r = RunGuarded(request);
  EXPECT_EQ(check.total(), SpansSize(page));
  EXPECT_EQ(check.first_mismatch(), std::string::npos);
  ExpectOrderlyEnd(r, 0, "200 MB template");
}

TEST(OutputFaults, AReaderThatGoesAwayDuringTheResponseDoesNotEndTheRequest) {
  // A top template of 4 MB fills the pipe, so the reader leaves while the
  // program is still writing.
  std::string top;
  while (top.size() < 4 * 1024 * 1024) top += "<!-- " + std::string(90, '-') + " -->\r\n";
  struct Case {
    const char* what;
    const char* method;
    std::string body;
    bool without_bottom;
    int exit_status;
  } cases[] = {
      {"form", "GET", "", false, 0},
      {"report", "POST", std::string("Matricula=") + kId, false, 0},
      {"unexpected-error page", "POST", "Matricula=abc", false, 1},
      {"internal error page", "GET", "", true, 2},
  };
  for (const Case& c : cases) {
    Site site;
    WriteFile(site.dir.File("arriba.html"), top);
    if (c.without_bottom) unlink(site.dir.File("abajo.html").c_str());
    CgiRequest request = Post(site, c.body);
    request.env["REQUEST_METHOD"] = c.method;
    request.close_stdout_after = 10;
    CgiResult r = RunGuarded(request);
    EXPECT_EQ(r.out, top.substr(0, 10)) << c.what;
    ExpectOrderlyEnd(r, c.exit_status, c.what);
  }
}

TEST(InputFaults, AStandardInputClosedAtOnceIsABodyCutShort) {
  Site site;
  CgiRequest request = Post(site, "");
  request.body_pieces.clear();
  request.env["CONTENT_LENGTH"] = "16";
  CgiResult r = RunGuarded(request);
  EXPECT_EQ(r.out, InternalErrorPage(
                       "The request body ended after 0 of 16 bytes. Error Number =  65003", true));
  ExpectOrderlyEnd(r, 2, "closed stdin");
}

// A client that never sends the rest of its body would hold the request,
// and the web server's slot, for ever: the time limit ends it.
TEST(InputFaults, ABodyThatNeverEndsIsStoppedAtTheTimeLimit) {
  Site site;
  CgiRequest request = Post(site, "Matricula=");
  request.env["CONTENT_LENGTH"] = "16";
  request.env["QUILMARO_TIME_LIMIT"] = "1";
  request.keep_stdin_open = true;
  CgiResult r = RunGuarded(request);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_status, 3);
  EXPECT_EQ(r.out, "");
  EXPECT_LT(r.seconds, 10);
  EXPECT_EQ(r.err, "quilmaro.exe: the request was stopped at its time limit of 1 s\n");
}

TEST(InputFaults, ABodyDeliveredOneByteAtATimeIsReadWhole) {
  Site site;
  std::string body = std::string("Matricula=") + kId + "&relleno=" + std::string(200, 'x');
  CgiRequest request = Post(site, body);
  request.one_byte_per_read = true;
  CgiResult r = RunGuarded(request);
  EXPECT_EQ(r.out, Page(BrunoReport()));
  ExpectOrderlyEnd(r, 0, "one byte per read");

  // Cut short after some of them.
  request.body_pieces = {body.substr(0, 10)};
  r = RunGuarded(request);
  EXPECT_EQ(r.out, InternalErrorPage("The request body ended after 10 of " +
                                         std::to_string(body.size()) +
                                         " bytes. Error Number =  65003",
                                     true));
  ExpectOrderlyEnd(r, 2, "one byte per read, cut short");
}

TEST(InputFaults, ContentLengthsThatDoNotFitTheBody) {
  Site site;
  constexpr size_t kLimit = 1048576;  // the default body limit
  std::string at_limit = std::string("Matricula=") + kId + "&relleno=";
  at_limit.resize(kLimit, 'x');
  struct Case {
    std::string length;
    std::string body;
    std::string page;
    int exit_status;
  } cases[] = {
      // Not positive: nothing is read, so the form has no fields.
      {"-16", std::string("Matricula=") + kId, Unexpected("13", "Type mismatch"), 1},
      {"-2147483648", std::string("Matricula=") + kId, Unexpected("13", "Type mismatch"), 1},
      {"-2147483649", "", InternalErrorPage("Overflow Error Number =  6", true), 2},
      {"99999999999999999999", "", InternalErrorPage("Overflow Error Number =  6", true), 2},
      {std::to_string(kLimit), at_limit, Page(BrunoReport()), 0},
      {std::to_string(kLimit + 1), at_limit + "x",
       InternalErrorPage("The request body of 1048577 bytes is larger than the limit of 1048576 "
                         "bytes. Error Number =  65002",
                         true),
       2},
  };
  for (const Case& c : cases) {
    CgiRequest request = Post(site, c.body);
    request.env["CONTENT_LENGTH"] = c.length;
    CgiResult r = RunGuarded(request);
    EXPECT_EQ(r.out, c.page) << c.length;
    ExpectOrderlyEnd(r, c.exit_status, c.length);
  }
}

TEST(EnvironmentFaults, ValuesOf100KBAndMore) {
  Site site;
  for (const char* variable : {"QUERY_STRING", "PATH_INFO", "HTTP_COOKIE", "REQUEST_METHOD"}) {
    // An environment string, name and "=" included, can be up to 128 KB long.
    for (size_t size : {size_t{100 * 1024}, 128 * 1024 - std::string(variable).size() - 2}) {
      CgiRequest request{site.Env("GET"), {}, site.dir.path()};
      std::string name = variable, value, page = Page(FormBlocks());
      if (name == "QUERY_STRING") {
        // A method in small letters takes its fields from the query alone.
        request.env["REQUEST_METHOD"] = "post";
        value = std::string("Matricula=") + kId + "&relleno=";
        page = Page(BrunoReport());
      } else if (name == "PATH_INFO") {
        value = "/";
        page = Page(NoticeBlock("Opción no válida"));
      } else if (name == "REQUEST_METHOD") {
        page = Page(NoticeBlock("Llamada no válida"));
      }
      value.resize(size, 'x');
      request.env[name] = value;
      CgiResult r = RunGuarded(request);
      std::string what = name + " of " + std::to_string(size) + " bytes";
      EXPECT_EQ(r.out, page) << what;
      ExpectOrderlyEnd(r, 0, what);
    }
  }
  // SCRIPT_NAME is written into the internal error page as it is.
  CgiRequest request{site.Env("GET"), {}, site.dir.path()};
  std::string script = "/" + std::string(100 * 1024, 's');
  request.env["SCRIPT_NAME"] = script;
  request.env["QUERY_STRING"] = "a=%zz";
  CgiResult r = RunGuarded(request);
  EXPECT_EQ(r.out, InternalErrorPage(
                       "Invalid data passed to UrlDecode() function. Error Number =  65001", true,
                       script));
  ExpectOrderlyEnd(r, 2, "SCRIPT_NAME of 100 KB");
}

TEST(FormFaults, BodyAndQueryWith32766And32767EqualsInAll) {
  Site site;
  for (size_t total : {32766, 32767}) {
    // One "=" in the field, 20000 in the body behind it, the rest in the query.
    std::string body = std::string("Matricula=") + kId + "&" + std::string(20000, '=');
    CgiRequest request = Post(site, body);
    request.env["QUERY_STRING"] = std::string(total - 1 - 20000, '=');
    CgiResult r = RunGuarded(request);
    std::string page = total == 32766 ? Page(BrunoReport()) : Unexpected("6", "Overflow");
    EXPECT_EQ(r.out, page) << total;
    ExpectOrderlyEnd(r, total == 32766 ? 0 : 1, std::to_string(total) + " \"=\"");
  }
}

// Each "=" is a slot of the field table. A body at the limit made of them
// alone once cost 64 bytes of table per byte of body (72 MB for 1 MB).
TEST(FormFaults, ABodyOfEqualsAtTheLimitStaysSmall) {
  Site site;
  std::string body = std::string("Matricula=") + kId + "&";
  body.resize(1048576, '=');
  CgiRequest request = Post(site, body);
  request.env["QUERY_STRING"] = std::string(100 * 1024, '=');
  CgiResult r = RunGuarded(request);
  EXPECT_EQ(r.out, Unexpected("6", "Overflow"));
  ExpectOrderlyEnd(r, 1, "1 MB of \"=\"");

  // Fields far beyond the upper bound are still decoded, and fail as any do.
  std::string fields;
  for (int i = 0; i < 40000; ++i) fields += "a=1&";
  r = RunGuarded(Post(site, fields + "b=%zz"));
  EXPECT_EQ(r.out, InternalErrorPage(
                       "Invalid data passed to UrlDecode() function. Error Number =  65001", true));
  ExpectOrderlyEnd(r, 2, "a bad field behind 40000 others");
}

}  // namespace
