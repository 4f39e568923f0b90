#include "support/run_cgi.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/codepage.h"

std::string QuilmaroExe() { return QUILMARO_EXE_PATH; }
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

std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Cp(const std::string& utf8) { return Cp1252FromUtf8(utf8); }

CgiResult RunCgi(const CgiRequest& request, const std::string& program_path) {
  std::string program = program_path.empty() ? QuilmaroExe() : program_path;
  int in_pipe[2], out_pipe[2];
  if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0) throw std::runtime_error("pipe failed");
  std::string out_file;
  if (request.output == Output::kFile) {
    char name[] = "/tmp/quilmaro-out-XXXXXX";
    int fd = mkstemp(name);
    close(fd);
    out_file = name;
  }
  std::vector<std::string> env_text;
  for (const auto& [k, v] : request.env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    if (request.output == Output::kFile) {
      int fd = open(out_file.c_str(), O_RDWR | O_TRUNC);
      dup2(fd, 1);
      close(fd);
    } else {
      dup2(out_pipe[1], 1);
    }
    close(in_pipe[0]);
    close(in_pipe[1]);
    close(out_pipe[0]);
    close(out_pipe[1]);
    if (!request.workdir.empty() && chdir(request.workdir.c_str()) != 0) _exit(126);
    char* argv[] = {program.data(), nullptr};
    execve(program.c_str(), argv, envp.data());
    _exit(127);
  }
  close(in_pipe[0]);
  close(out_pipe[1]);
  if (request.close_stdout_at_once) close(out_pipe[0]);

  // The body goes in from another thread so a program that writes before it
  // reads cannot deadlock against us.
  std::thread writer([&] {
    signal(SIGPIPE, SIG_IGN);
    for (size_t i = 0; i < request.body_pieces.size(); ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      const std::string& piece = request.body_pieces[i];
      size_t done = 0;
      while (done < piece.size()) {
        ssize_t n = write(in_pipe[1], piece.data() + done, piece.size() - done);
        if (n <= 0) break;
        done += n;
      }
    }
    close(in_pipe[1]);
  });

  CgiResult result;
  if (!request.close_stdout_at_once) {
    char buffer[65536];
    ssize_t n;
    while ((n = read(out_pipe[0], buffer, sizeof buffer)) > 0) result.out.append(buffer, n);
    close(out_pipe[0]);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  writer.join();
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  if (request.output == Output::kFile) {
    result.out = ReadFileBytes(out_file);
    unlink(out_file.c_str());
  }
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

Site::Site() {
  WriteFile(dir.File("arriba.html"), kTop);
  WriteFile(dir.File("abajo.html"), kBottom);
}

std::map<std::string, std::string> Site::Env(const std::string& method) const {
  return {{"REQUEST_METHOD", method},
          {"SCRIPT_NAME", "/cgi-bin/quilmaro/quilmaro.exe"},
          {"QUILMARO_HOST", "example.edu"},
          {"QUILMARO_ADMIN", "admin@example.edu"},
          {"QUILMARO_DB", SampleDatabase()}};
}
