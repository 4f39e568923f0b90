// The whole request in-process: environment and body in, response out, on a
// small SQLite database and the small templates of the end-to-end tests.
//
// The database is the sample of tests/fixtures/ssc-sample.sql with the
// students that have a kept page of their own, so that every page a run can
// give is one of the kept pages of tests/fixtures/pages, or one with its one
// varying value swapped in: the texts of the pages are kept there alone.
//
// Input: one flags byte, then REQUEST_METHOD, PATH_INFO, QUERY_STRING,
// CONTENT_LENGTH, CONTENT_TYPE and SCRIPT_NAME, each ended by a NUL (a
// variable whose text is missing is unset), then the body. Flags:
//   1  CONTENT_LENGTH is the length of the body
//   2  CONTENT_TYPE is application/x-www-form-urlencoded
//   4  the body limit is 16 bytes
// The response goes to a writer that rewinds as a file does, so an internal
// error page replaces whatever preceded it.
//
// Every run must end with the status and the exact page that the program's
// rules give, worked out by a model of the routing on the reference readings
// of the form, the numbers and the case rules.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "gateway/entry.h"
#include "gateway/request.h"
#include "hours_query/routing.h"
#include "storage/sqlite/sqlite_schema.h"
#include "platform/codepage.h"
#include "storage/sqlite/collation.h"
#include "platform/failure.h"
#include "storage/backends.h"
#include "reference.h"
#include "support/kept_pages.h"
#include "support/run_cgi.h"

namespace {

constexpr const char* kAdmin = "admin@example.edu";

std::string site_dir;
int site_fd = -1, home_fd = -1;
std::unique_ptr<DbEngine> engine;  // one for the fuzzing process, as for a server's

// The request's variables, held for one run.
class Variables : public RequestVariables {
 public:
  std::map<std::string, std::string> values;
  std::optional<std::string_view> Find(const char* name) const override {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return std::string_view(it->second);
  }
};

class BodyInput : public RequestInput {
 public:
  explicit BodyInput(std::string_view body) : rest_(body) {}
  size_t Read(char* buffer, size_t size) override {
    size_t n = std::min(size, rest_.size());
    std::copy_n(rest_.data(), n, buffer);
    rest_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view rest_;
};

void Exec(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  FUZZ_CHECK(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK,
             sql.substr(0, 200) + ": " + (message ? message : ""));
}

// The students whose pages are kept apart from the reports: a null name, and
// a null hours value after the first SSC row.
const std::map<int32_t, std::string> kKeptFailures = {
    {135790, "unexpected-error-null-name.html"}, {666666, "unexpected-error-null-hours.html"}};

// The sample's tables under the program's schema, holding only the students
// that have a kept page: the others' registrations stay, listed for no one.
void BuildDatabase(const std::string& path) {
  sqlite3* db = nullptr;
  FUZZ_CHECK(sqlite3_open(path.c_str(), &db) == SQLITE_OK, "cannot create " + path);
  RegisterGeneralCollation(db);
  CreateStudentHoursSchema(db);
  sqlite3_close(db);
  FUZZ_CHECK(sqlite3_open(":memory:", &db) == SQLITE_OK, "cannot open a database in memory");
  RegisterGeneralCollation(db);
  std::ifstream script(std::string(QUILMARO_FIXTURES) + "/ssc-sample.sql", std::ios::binary);
  std::ostringstream sql;
  sql << script.rdbuf();
  Exec(db, sql.str());
  std::string kept;
  for (const std::string& id : KeptReportIds()) kept += id + ",";
  for (const auto& [id, page] : kKeptFailures) kept += std::to_string(id) + ",";
  kept.pop_back();
  Exec(db, "ATTACH '" + path + "' AS site");
  for (const char* table : {"alumno", "registro", "proyecto", "institucion", "registro_academico",
                            "proyecto_academico", "institucion_academica"})
    Exec(db, std::string("INSERT INTO site.") + table + " SELECT * FROM main." + table);
  Exec(db, "DELETE FROM site.alumno WHERE matricula NOT IN (" + kept + ")");
  sqlite3_close(db);
}

void WriteSiteFile(const std::string& name, const std::string& bytes) {
  int fd = open((site_dir + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  FUZZ_CHECK(fd >= 0 && write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()),
             "cannot write " + name);
  close(fd);
}

void RemoveSite() {
  std::error_code ignored;
  std::filesystem::remove_all(site_dir, ignored);
}

enum Variable { kMethod, kPathInfo, kQuery, kContentLength, kContentType, kScriptName, kCount };
const char* const kNames[kCount] = {"REQUEST_METHOD", "PATH_INFO",    "QUERY_STRING",
                                    "CONTENT_LENGTH", "CONTENT_TYPE", "SCRIPT_NAME"};

struct Input {
  std::optional<std::string> vars[kCount];
  std::string body;
  bool small_limit = false;

  std::string Var(Variable v) const { return vars[v].value_or(""); }
};

Input Parse(const uint8_t* data, size_t size) {
  Input in;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  if (rest.empty()) return in;
  uint8_t flags = static_cast<uint8_t>(rest[0]);
  rest.remove_prefix(1);
  int v = 0;
  for (; v < kCount; ++v) {
    size_t nul = rest.find('\0');
    if (nul == std::string_view::npos) break;
    in.vars[v] = std::string(rest.substr(0, nul));
    rest.remove_prefix(nul + 1);
  }
  if (v == kCount) in.body = std::string(rest);
  if (flags & 1) in.vars[kContentLength] = std::to_string(in.body.size());
  if (flags & 2) in.vars[kContentType] = "application/x-www-form-urlencoded";
  in.small_limit = flags & 4;
  return in;
}

struct Outcome {
  int status;
  std::string page;
};

// A student's page: the kept failure or report, or for an ID that has no
// alumno row the page of the sample's absent ID with this one's digits.
Outcome StudentPage(int32_t id) {
  std::string id_text = std::to_string(id);
  if (auto failure = kKeptFailures.find(id); failure != kKeptFailures.end())
    return {1, KeptPage(failure->second)};
  static const std::vector<std::string> ids = KeptReportIds();
  if (std::find(ids.begin(), ids.end(), id_text) != ids.end())
    return {0, KeptPage("report-" + id_text + ".html")};
  const std::string line = Cp1252FromUtf8("Nombre: No registrado,  matrícula: ");
  return {0, Swapped(KeptPage("report-567890.html"), line + "567890</p>", line + id_text + "</p>")};
}

// The internal error page with SCRIPT_NAME's bytes as they are.
Outcome InternalError(const Input& in, const std::string& failure_text) {
  return {2, KeptInternalErrorPage(failure_text, in.Var(kScriptName), kAdmin)};
}

Outcome Model(const Input& in) {
  RefConversion length = RefLeadingNumber(in.Var(kContentLength));
  if (length.code) return InternalError(in, "Overflow Error Number =  6");
  std::vector<RefPair> table(1);
  const std::string decode_failure =
      "Invalid data passed to UrlDecode() function. Error Number =  65001";
  if (in.Var(kMethod) == "POST") {
    std::string form;
    if (length.value > 0) {
      int32_t limit = in.small_limit ? 16 : 1048576;
      std::string n = std::to_string(length.value);
      if (length.value > limit)
        return InternalError(in, "The request body of " + n + " bytes is larger than the limit of " +
                                     std::to_string(limit) + " bytes. Error Number =  65002");
      if (in.body.size() < static_cast<size_t>(length.value))
        return InternalError(in, "The request body ended after " + std::to_string(in.body.size()) +
                                     " of " + n + " bytes. Error Number =  65003");
      form = in.body.substr(0, length.value);
    }
    if (RefUpper(in.Var(kContentType)).find("WWW-FORM-URLENCODED") != std::string::npos &&
        !RefSplitFieldPairs(form, &table))
      return InternalError(in, decode_failure);
  }
  if (!RefSplitFieldPairs(in.Var(kQuery), &table)) return InternalError(in, decode_failure);

  auto kept = [](const char* page) { return Outcome{0, KeptPage(page)}; };
  const Outcome overflow = {1, KeptUnexpectedErrorPage("6", "Overflow")};
  std::string method = RefUpper(in.Var(kMethod));
  std::string path_info = in.Var(kPathInfo);
  bool has_option = path_info.size() > 1;
  if (method == "GET") return kept(has_option ? "notice-get-option.html" : "form.html");
  if (method != "POST") return kept("notice-method.html");
  if (has_option) return kept("notice-post-option.html");

  std::optional<std::string> id_text = RefFieldValue(table, "Matricula");
  if (!id_text) return overflow;
  RefConversion id = RefWholeNumber(*id_text);
  if (id.code == 13) return {1, KeptPage("unexpected-error.html")};
  if (id.code == 6) return overflow;
  if (std::to_string(id.value).size() != 6) return kept("notice-id-length.html");
  return StudentPage(id.value);
}

std::string Describe(const Input& in) {
  std::string text;
  for (int v = 0; v < kCount; ++v)
    text += std::string(kNames[v]) + (in.vars[v] ? "=" + Escaped(*in.vars[v]) : " unset") + "\n";
  return text + "body " + Escaped(in.body) + (in.small_limit ? ", limit 16" : "") + "\n";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  site_dir = (std::filesystem::temp_directory_path() / "quilmaro-fuzz-XXXXXX").string();
  FUZZ_CHECK(mkdtemp(site_dir.data()) != nullptr, "mkdtemp failed");
  std::atexit(RemoveSite);
  WriteSiteFile("arriba.html", kTop);
  WriteSiteFile("abajo.html", kBottom);
  BuildDatabase(site_dir + "/ssc.db");
  site_fd = open(site_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  home_fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  FUZZ_CHECK(site_fd >= 0 && home_fd >= 0, "cannot open the folders");
  engine = NewEngine();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in = Parse(data, size);
  // Each run is a fresh request: nothing but the engine outlives it.
  Variables variables;
  variables.values = {{"QUILMARO_DB", site_dir + "/ssc.db"},
                      {"QUILMARO_HOST", "example.edu"},
                      {"QUILMARO_ADMIN", kAdmin}};
  for (int v = 0; v < kCount; ++v)
    if (in.vars[v]) variables.values[kNames[v]] = *in.vars[v];
  if (in.small_limit) variables.values["QUILMARO_MAX_BODY"] = "16";
  BodyInput input(in.body);
  StringWriter output(/*rewindable=*/true);
  RequestEnvironment request(variables, input, output);
  FUZZ_CHECK(fchdir(site_fd) == 0, "cannot enter the site");
  int status = RunRequest(request, [](RequestEnvironment& r) { HandleRequest(r, *engine); });
  FUZZ_CHECK(fchdir(home_fd) == 0, "cannot leave the site");
  const std::string& out = output.bytes();

  Outcome want = Model(in);
  FUZZ_CHECK(status == want.status, Describe(in) + "exit status " + std::to_string(status) +
                                        ", want " + std::to_string(want.status));
  FUZZ_CHECK(out == want.page, Describe(in) + FirstDifference(out, want.page));
  return 0;
}
