#include "support/run_cgi.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "platform/codepage.h"
#include "storage/sqlite/collation.h"

std::string QuilmaroExe() { return QUILMARO_EXE_PATH; }
std::string QuilmaroFullExe() { return QUILMARO_FULL_EXE_PATH; }
std::string QuilmaroImport() { return QUILMARO_IMPORT_PATH; }
std::string FixturePath(const std::string& name) { return std::string(QUILMARO_FIXTURES) + "/" + name; }

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quilmaro-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string WithoutLogTime(const std::string& log) {
  static const std::regex stamp("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ ",
                                std::regex::multiline);
  return std::regex_replace(log, stamp, "");
}

std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Cp(const std::string& utf8) { return Cp1252FromUtf8(utf8); }

namespace {

// Drops, from the bounding set, the capabilities with which root reads and
// searches past file permissions; the program exec'ed next runs without them.
bool DropPermissionOverride() {
  return prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) == 0 &&
         prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0) == 0;
}

void WriteAll(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return;
    done += n;
  }
}

// One byte, then a wait until the program has read it, or has gone.
void WriteByteAndWait(int fd, char byte) {
  if (write(fd, &byte, 1) != 1) return;
  for (;;) {
    int pending = 0;
    if (ioctl(fd, FIONREAD, &pending) != 0 || pending == 0) return;
    pollfd p{fd, 0, 0};
    if (poll(&p, 1, 1) > 0 && (p.revents & (POLLERR | POLLHUP))) return;  // no reader left
  }
}

}  // namespace

bool FilePermissionsCanHold() {
  if (geteuid() != 0) return true;
  pid_t pid = fork();
  if (pid == 0) _exit(DropPermissionOverride() ? 0 : 1);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

CgiResult RunCgi(const CgiRequest& request, const std::string& program_path) {
  std::string program = program_path.empty() ? QuilmaroExe() : program_path;
  int in_pipe[2], out_pipe[2], report_pipe[2];
  if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0 || pipe(report_pipe) != 0)
    throw std::runtime_error("pipe failed");
  std::string out_file;
  if (request.output == Output::kFile) {
    char name[] = "/tmp/quilmaro-out-XXXXXX";
    int fd = mkstemp(name);
    close(fd);
    out_file = name;
  }
  char err_name[] = "/tmp/quilmaro-err-XXXXXX";
  int err_fd = mkstemp(err_name);
  if (err_fd < 0) throw std::runtime_error("mkstemp failed");
  std::vector<std::string> env_text;
  for (const auto& [k, v] : request.env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Each program starts from the small launcher, which reports its peak.
  std::string launcher = QUILMARO_PEAK_RSS_PATH;
  std::string report_fd = std::to_string(report_pipe[1]);

  auto started = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(err_fd, 2);
    close(err_fd);
    if (request.output == Output::kFile) {
      int fd = open(out_file.c_str(), O_RDWR | O_TRUNC | (request.file_append ? O_APPEND : 0));
      WriteAll(fd, request.file_prefix);
      dup2(fd, 1);
      close(fd);
    } else {
      dup2(out_pipe[1], 1);
    }
    close(in_pipe[0]);
    close(in_pipe[1]);
    close(out_pipe[0]);
    close(out_pipe[1]);
    close(report_pipe[0]);
    if (!request.workdir.empty() && chdir(request.workdir.c_str()) != 0) _exit(126);
    if (request.respect_file_permissions && geteuid() == 0 && !DropPermissionOverride())
      _exit(125);
    setpgid(0, 0);  // the watchdog ends the launcher and the program together
    char* argv[] = {launcher.data(), report_fd.data(), program.data(), nullptr};
    execve(launcher.c_str(), argv, envp.data());
    _exit(127);
  }
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(report_pipe[1]);
  close(err_fd);
  if (request.close_stdout_at_once) close(out_pipe[0]);

  CgiResult result;
  std::mutex mutex;
  std::condition_variable ended;
  bool exited = false;
  std::thread watchdog([&] {
    if (request.timeout_ms <= 0) return;
    std::unique_lock<std::mutex> lock(mutex);
    auto limit = std::chrono::milliseconds(request.timeout_ms);
    if (!ended.wait_for(lock, limit, [&] { return exited; })) {
      if (kill(-pid, SIGKILL) != 0) kill(pid, SIGKILL);
      result.timed_out = true;
    }
  });

  // The body goes in from another thread so a program that writes before it
  // reads cannot deadlock against us.
  std::thread writer([&] {
    signal(SIGPIPE, SIG_IGN);
    if (request.one_byte_per_read) {
      for (const std::string& piece : request.body_pieces)
        for (char byte : piece) WriteByteAndWait(in_pipe[1], byte);
    } else {
      for (size_t i = 0; i < request.body_pieces.size(); ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        WriteAll(in_pipe[1], request.body_pieces[i]);
      }
    }
    if (request.keep_stdin_open) {
      std::unique_lock<std::mutex> lock(mutex);
      ended.wait(lock, [&] { return exited; });
    }
    close(in_pipe[1]);
  });

  auto deliver = [&](std::string_view bytes) {
    if (request.output_sink)
      request.output_sink(bytes);
    else
      result.out.append(bytes);
  };
  if (!request.close_stdout_at_once) {
    std::vector<char> buffer(1 << 16);
    size_t taken = 0;
    for (;;) {
      size_t want = buffer.size();
      if (request.close_stdout_after >= 0) {
        size_t limit = static_cast<size_t>(request.close_stdout_after);
        if (taken >= limit) break;
        want = std::min(want, limit - taken);
      }
      ssize_t n = read(out_pipe[0], buffer.data(), want);
      if (n <= 0) break;
      deliver(std::string_view(buffer.data(), n));
      taken += n;
    }
    close(out_pipe[0]);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  result.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  {
    std::lock_guard<std::mutex> lock(mutex);
    exited = true;
  }
  ended.notify_all();
  watchdog.join();
  writer.join();
  char report[32] = {};
  ssize_t reported = read(report_pipe[0], report, sizeof report - 1);
  close(report_pipe[0]);
  result.max_rss_kb = reported > 0 ? std::atol(report) : usage.ru_maxrss;
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  if (request.output == Output::kFile) {
    deliver(ReadFileBytes(out_file));
    unlink(out_file.c_str());
  }
  result.err = ReadFileBytes(err_name);
  unlink(err_name);
  return result;
}

const std::string& SampleDatabase() {
  static TempDir dir_holder;  // removed when the test process ends
  static TempDir* dir = &dir_holder;
  static std::string path = [] {
    std::string db = dir->File("ssc.db");
    std::string command = QuilmaroImport() + " " + FixturePath("ssc-sample.sql") + " " + db +
                          " 2>/dev/null";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("import failed");
    return db;
  }();
  return path;
}

void ExecSql(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK) << path;
  RegisterGeneralCollation(db);
  char* message = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
  std::string why = message ? message : "";
  sqlite3_free(message);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << why;
}

std::string SampleDatabaseWith(const std::string& path, const std::string& sql) {
  WriteFile(path, ReadFileBytes(SampleDatabase()));
  ExecSql(path, sql);
  return path;
}

std::string LargeReportDatabase(const std::string& path, int rows) {
  return SampleDatabaseWith(
      path, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                std::to_string(rows) +
                ") INSERT INTO registro (matricula, periodo, id_institucion, semestre, horas, cf)"
                " SELECT 123456, '2020-2', 28, '7', 1, 1 FROM n");
}

Site::Site() {
  WriteFile(dir.File("arriba.html"), kTop);
  WriteFile(dir.File("abajo.html"), kBottom);
}

std::map<std::string, std::string> Site::Deployment(const std::string& db) const {
  std::map<std::string, std::string> env;
  for (const auto& [k, v] : Env("GET"))
    if (k.rfind("QUILMARO_", 0) == 0) env[k] = v;
  if (!db.empty()) env["QUILMARO_DB"] = db;
  return env;
}

std::map<std::string, std::string> Site::Env(const std::string& method) const {
  return {{"REQUEST_METHOD", method},
          {"SCRIPT_NAME", "/cgi-bin/quilmaro/quilmaro.exe"},
          {"QUILMARO_HOST", "example.edu"},
          {"QUILMARO_ADMIN", "admin@example.edu"},
          {"QUILMARO_DB", SampleDatabase()}};
}

std::vector<std::string> SampleStudentIds() {
  std::string script = ReadFileBytes(FixturePath("ssc-sample.sql"));
  std::vector<std::string> ids;
  for (const char* table : {"alumno", "registro", "registro_academico"}) {
    const std::string front = std::string("INSERT INTO ") + table + " (matricula";
    for (size_t at = script.find(front); at != std::string::npos; at = script.find(front, at + 1)) {
      size_t value = script.find("VALUES (", at) + 8;
      std::string id = script.substr(value, script.find(',', value) - value);
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }
  }
  ids.push_back("567890");  // absent from the database
  return ids;
}

CgiRequest PostRequest(const Site& site, const std::string& body,
                       const std::map<std::string, std::string>& extra) {
  CgiRequest request{site.Env("POST"), {body}, site.dir.path()};
  request.env["CONTENT_TYPE"] = "application/x-www-form-urlencoded";
  request.env["CONTENT_LENGTH"] = std::to_string(body.size());
  for (const auto& [k, v] : extra) request.env[k] = v;
  return request;
}

CgiResult PostStudentId(const Site& site, const std::string& id, const std::string& db,
                        const std::string& program) {
  CgiRequest request = PostRequest(site, "Matricula=" + id);
  if (!db.empty()) request.env["QUILMARO_DB"] = db;
  return RunCgi(request, program);
}
