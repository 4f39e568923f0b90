// The sandbox through the built program. Once it has started, the program
// may read only the files of its templates' and its database's folders: a
// file replaced there by renaming (as the importer and package upgrades do)
// is read whole, the new one; a path that leads elsewhere by the time the
// program opens it (here swapped while the request waits for its body) is
// refused, and the other file's bytes never reach the response.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/landlock.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "support/pages.h"
#include "support/run_cgi.h"

namespace {

const char kBody[] = "Matricula=234567";

struct Running {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
};

Running Start(const std::map<std::string, std::string>& env, const std::string& workdir) {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> texts;
  for (const auto& [k, v] : env) texts.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& t : texts) envp.push_back(t.data());
  envp.push_back(nullptr);
  std::string program = QuilmaroExe();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
    if (chdir(workdir.c_str()) != 0) _exit(126);
    char* argv[] = {program.data(), nullptr};
    execve(program.c_str(), argv, envp.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  return {pid, in[1], out[0]};
}

// True once the program blocks in read(2) on its standard input: past the
// sandbox, before any template or database is opened.
bool WaitUntilReadingBody(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/syscall";
  for (int i = 0; i < 2000; ++i) {
    std::ifstream in(path);
    std::string number, fd;
    if (in >> number >> fd && number == "0" && fd == "0x0") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

std::string Status(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return line.substr(field.size() + 1);
  return "";
}

CgiResult Finish(Running& r, const std::string& body) {
  EXPECT_EQ(write(r.in, body.data(), body.size()), static_cast<ssize_t>(body.size()));
  close(r.in);
  CgiResult result;
  char buffer[65536];
  for (ssize_t n; (n = read(r.out, buffer, sizeof buffer)) > 0;) result.out.append(buffer, n);
  close(r.out);
  int status = 0;
  waitpid(r.pid, &status, 0);
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

bool KernelHasLandlock() {
  return syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION) > 0;
}

TEST(Sandbox, FilesRenamedInPlaceAreReadAndLinksElsewhereRefused) {
  if (!KernelHasLandlock()) GTEST_SKIP() << "the kernel has no Landlock";
  TempDir elsewhere;
  std::string secret = elsewhere.File("secret.txt");
  WriteFile(secret, "SECRET BYTES\r\n");
  std::string other_db = elsewhere.File("other.db");
  std::filesystem::copy_file(SampleDatabase(), other_db);

  std::string bruno = BetweenTemplates(GoldenPage("report-234567.html"));
  struct Case {
    const char* name;
    // Done to the site while the program waits for its body.
    std::function<void(const Site&, const std::string& db)> swap;
    int exit_status;
    std::string page;
  } cases[] = {
      {"nothing swapped", [](const Site&, const std::string&) {}, 0,
       kTopBytes + bruno + kBottomBytes},
      {"template swapped for a link to another file",
       [&](const Site& site, const std::string&) {
         std::filesystem::remove(site.dir.File("arriba.html"));
         std::filesystem::create_symlink(secret, site.dir.File("arriba.html"));
       },
       2,
       InternalErrorPage("Cannot open arriba.html: Permission denied Error Number =  13", true)},
      // The importer's way: a new file renamed over the old one.
      {"database replaced by renaming",
       [&](const Site&, const std::string& db) {
         std::filesystem::copy_file(other_db, db + ".new");
         std::filesystem::rename(db + ".new", db);
       },
       0, kTopBytes + bruno + kBottomBytes},
      {"template replaced by renaming",
       [&](const Site& site, const std::string&) {
         WriteFile(site.dir.File("arriba.new"), "Content-Type: text/html\r\n\r\n<NEW TOP>\r\n");
         std::filesystem::rename(site.dir.File("arriba.new"), site.dir.File("arriba.html"));
       },
       0, "Content-Type: text/html\r\n\r\n<NEW TOP>\r\n" + bruno + kBottomBytes},
      {"database swapped for a link to a file elsewhere",
       [&](const Site&, const std::string& db) {
         std::filesystem::remove(db);
         std::filesystem::create_symlink(other_db, db);
       },
       1,
       kTopBytes +
           UnexpectedErrorBlock(
               "14", "Cannot open the student hours database: unable to open database file") +
           kBottomBytes},
  };
  for (const Case& c : cases) {
    Site site;
    TempDir data;
    std::string db = data.File("ssc.db");
    std::filesystem::copy_file(SampleDatabase(), db);
    auto env = site.Env("POST");
    env["QUILMARO_DB"] = db;
    env["CONTENT_TYPE"] = "application/x-www-form-urlencoded";
    env["CONTENT_LENGTH"] = std::to_string(sizeof kBody - 1);
    Running running = Start(env, site.dir.path());
    ASSERT_TRUE(WaitUntilReadingBody(running.pid)) << c.name;
    EXPECT_EQ(Status(running.pid, "NoNewPrivs"), "\t1") << c.name;
    c.swap(site, db);
    CgiResult result = Finish(running, kBody);
    EXPECT_EQ(result.exit_status, c.exit_status) << c.name;
    EXPECT_EQ(result.out, c.page) << c.name;
    EXPECT_EQ(result.out.find("SECRET"), std::string::npos) << c.name;
  }
}

// A database setting that names a folder (a careless administrator's) is
// refused when it is opened, and allows nothing else meanwhile: the files
// beside that folder stay out of reach of a template swapped for a link.
TEST(Sandbox, ADatabaseSettingThatIsAFolderWidensNothing) {
  if (!KernelHasLandlock()) GTEST_SKIP() << "the kernel has no Landlock";
  TempDir elsewhere;
  WriteFile(elsewhere.File("secret.txt"), "SECRET BYTES\r\n");
  std::filesystem::create_directory(elsewhere.File("data"));
  Site site;
  auto env = site.Env("POST");
  env["QUILMARO_DB"] = elsewhere.File("data");
  env["CONTENT_TYPE"] = "application/x-www-form-urlencoded";
  env["CONTENT_LENGTH"] = std::to_string(sizeof kBody - 1);
  Running running = Start(env, site.dir.path());
  ASSERT_TRUE(WaitUntilReadingBody(running.pid));
  std::filesystem::remove(site.dir.File("arriba.html"));
  std::filesystem::create_symlink(elsewhere.File("secret.txt"), site.dir.File("arriba.html"));
  CgiResult result = Finish(running, kBody);
  EXPECT_EQ(result.out,
            InternalErrorPage("Cannot open arriba.html: Permission denied Error Number =  13", true));
  EXPECT_EQ(result.out.find("SECRET"), std::string::npos);
}

}  // namespace
