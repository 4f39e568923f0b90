// The pool's status through the real binaries: FastCGI processes that share
// a status folder, and quilmaro-pool reading it as an administrator would.
// A request under way shows its age; a process that ended, or the file of
// one killed, is not shown; a request past QUILMARO_SLOW_REQUEST leaves one
// line in the log, and a page is the same bytes with the records kept.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <utime.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <map>
#include <regex>
#include <string>
#include <thread>

#include "gateway/pool_status.h"
#include "gateway/status_board.h"
#include "support/fastcgi_client.h"
#include "support/pages.h"
#include "support/run_cgi.h"

namespace {

using Env = std::map<std::string, std::string>;

struct PoolView {
  std::string out;
  int status = -1;
};

// The command with the folder as its argument, or (environment given) with
// that environment's words before it and no argument.
PoolView RunPool(const std::string& dir, const std::string& environment = "") {
  PoolView v;
  std::string command = environment.empty()
                            ? std::string(QUILMARO_POOL_PATH) + " '" + dir + "' 2>&1"
                            : "env -i " + environment + " " + QUILMARO_POOL_PATH + " 2>&1";
  FILE* p = popen(command.c_str(), "r");
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) v.out.append(buffer, n);
  int status = pclose(p);
  v.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return v;
}

Env Deployment(const Site& site, const std::string& status_dir) {
  Env env = site.Deployment();
  env["QUILMARO_STATUS_DIR"] = status_dir;
  return env;
}

const Env kGet = {{"REQUEST_METHOD", "GET"}, {"SCRIPT_NAME", "/cgi-bin/quilmaro/quilmaro.exe"}};

TEST(PoolStatus, EachRunningProcessWithItsRequestsAndDatabase) {
  Site site;
  TempDir status;
  Env env = Deployment(site, status.path());
  std::string db = env["QUILMARO_DB"];
  // The database an hour old, as the view reports it.
  time_t hour_ago = time(nullptr) - 3600;
  utimbuf times{hour_ago, hour_ago};
  ASSERT_EQ(utime(db.c_str(), &times), 0);
  // A process killed outright leaves its record behind, whole.
  pid_t killed;
  {
    FastCgiProcess k(site.dir.path(), env);
    killed = k.pid();
    ASSERT_EQ(k.Ask(kGet, "").app_status, 0);
    kill(killed, SIGKILL);
    k.StopWithin(10);
  }
  std::string killed_file = status.File(std::to_string(killed) + ".status");
  ASSERT_EQ(access(killed_file.c_str(), F_OK), 0);
  EXPECT_EQ(RunPool(status.path()).out, "0 processes, 0 busy, 0 requests served\n");

  std::string form = RunCgi({site.Env("GET"), {}, site.dir.path()}).out;
  auto a = std::make_unique<FastCgiProcess>(site.dir.path(), env);
  FastCgiProcess b(site.dir.path(), env);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(a->Ask(kGet, "").out, form);
  EXPECT_EQ(b.Ask(kGet, "").out, form);

  PoolView view = RunPool(status.path());
  EXPECT_EQ(view.status, 0) << view.out;
  std::regex line_a("pid=" + std::to_string(a->pid()) +
                    " served=3 current=idle up=[0-9]+s database=" + db + " database_age=360[0-9]s\n");
  std::regex line_b("pid=" + std::to_string(b.pid()) + " served=1 current=idle ");
  EXPECT_EQ(view.out.substr(0, view.out.find('\n') + 1), "2 processes, 0 busy, 4 requests served\n");
  EXPECT_TRUE(std::regex_search(view.out, line_a)) << view.out;
  EXPECT_TRUE(std::regex_search(view.out, line_b)) << view.out;
  // The first process started after it removed it.
  EXPECT_NE(access(killed_file.c_str(), F_OK), 0);

  EXPECT_EQ(a->StopWithin(10), 0);
  a.reset();
  view = RunPool(status.path());
  EXPECT_EQ(view.out, "1 process, 0 busy, 1 requests served\npid=" + std::to_string(b.pid()) +
                          view.out.substr(view.out.find(" served=1")))
      << view.out;
  EXPECT_EQ(b.Stderr(), "");

  // Not a folder: said, and a status other than 0.
  view = RunPool(status.File("none"));
  EXPECT_EQ(view.status, 1);
  EXPECT_NE(view.out.find("cannot read the folder " + status.File("none")), std::string::npos);
}

// A PostgreSQL server that takes the connection and never answers: a
// request waits until its time limit, long enough to be seen under way.
struct SilentServer {
  TempDir dir;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  SilentServer() {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = dir.File(".s.PGSQL.5432");
    EXPECT_LT(path.size(), sizeof address.sun_path);
    path.copy(address.sun_path, std::min(path.size(), sizeof address.sun_path - 1));
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(fd, 8), 0);
  }
  ~SilentServer() { close(fd); }
  std::string Uri() const { return "postgresql://reader:secret@/ssc?host=" + dir.path(); }
};

const Env kPost = {{"REQUEST_METHOD", "POST"},
                   {"SCRIPT_NAME", "/cgi-bin/quilmaro/quilmaro.exe"},
                   {"CONTENT_TYPE", "application/x-www-form-urlencoded"},
                   {"CONTENT_LENGTH", "16"},
                   {"REMOTE_ADDR", "192.0.2.7"}};

// The slow-request line of a log; its milliseconds in ms.
bool FindSlowLine(const std::string& log, long long& ms) {
  std::regex slow("(^|\n)[0-9TZ:-]+ client 192\\.0\\.2\\.7: quilmaro[a-z-]*\\.exe: slow request: "
                  "POST took ([0-9]+) ms \\(over 500 ms\\)\n");
  std::smatch m;
  if (!std::regex_search(log, m, slow)) return false;
  ms = std::stoll(m[2]);
  return log.find("slow request") == log.rfind("slow request");  // one line
}

TEST(PoolStatus, ARequestUnderWayAndASlowRequestLine) {
  Site site;
  TempDir status;
  SilentServer server;
  Env env = Deployment(site, status.path());
  env["QUILMARO_DB"] = server.Uri();
  env["QUILMARO_TIME_LIMIT"] = "2";
  env["QUILMARO_SLOW_REQUEST"] = "500";
  FastCgiProcess p(site.dir.path(), env, QuilmaroFullExe());
  std::string form = RunCgi({site.Env("GET"), {}, site.dir.path()}).out;
  EXPECT_EQ(p.Ask(kGet, "").out, form);  // a form opens no database: fast, no line

  std::thread waiting([&] { p.Ask(kPost, "Matricula=123456"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  PoolView view = RunPool(status.path());
  waiting.join();

  std::regex busy("pid=" + std::to_string(p.pid()) +
                  " served=1 current=[0-9]\\.[0-9]{3}s up=[0-9]+s database=postgresql:///ssc database_age=-\n");
  EXPECT_TRUE(std::regex_search(view.out, busy)) << view.out;
  EXPECT_NE(view.out.find("1 process, 1 busy"), std::string::npos) << view.out;
  EXPECT_EQ(view.out.find("secret"), std::string::npos) << view.out;
  // Standard error here is a file: stamped with the time and the client. The
  // line is written once the answer is out, which a loaded machine may let
  // the client read first.
  long long ms = 0;
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!FindSlowLine(p.Stderr(), ms) && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(FindSlowLine(p.Stderr(), ms)) << p.Stderr();
  EXPECT_GE(ms, 1900);
  EXPECT_NE(RunPool(status.path()).out.find(" served=2 current=idle "), std::string::npos);
}

// A FastCGI request that is slow by itself (a large report), not stopped:
// the same line, with its method and client. (The line was written once
// the request had let its parameters go: "- took".)
TEST(PoolStatus, ASlowFastCgiRequestLineNamesItsMethodAndClient) {
  Site site;
  TempDir data;
  // Small enough for the sanitizer build, and past 1 ms on any machine.
  Env env = site.Deployment(LargeReportDatabase(data.File("big.db"), 5000));
  env["QUILMARO_SLOW_REQUEST"] = "1";
  FastCgiProcess p(site.dir.path(), env);
  Env post = kPost;
  EXPECT_EQ(p.Ask(post, "Matricula=123456").app_status, 0);
  std::regex slow("^[0-9TZ:-]+ client 192\\.0\\.2\\.7: quilmaro\\.exe: slow request: POST took "
                  "[0-9]+ ms \\(over 1 ms\\)\n$");
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (p.Stderr().empty() && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(std::regex_search(p.Stderr(), slow)) << p.Stderr();
}

// A CGI request past the threshold leaves the same line; one within it, none.
TEST(PoolStatus, ASlowCgiRequestLine) {
  Site site;
  SilentServer server;
  CgiRequest slow{site.Env("POST"), {"Matricula=123456"}, site.dir.path()};
  for (const auto& [k, v] : kPost) slow.env[k] = v;
  slow.env["QUILMARO_DB"] = server.Uri();
  slow.env["QUILMARO_TIME_LIMIT"] = "10";
  slow.env["QUILMARO_SLOW_REQUEST"] = "500";
  CgiResult r = RunCgi(slow, QuilmaroFullExe());
  long long ms = 0;
  EXPECT_TRUE(FindSlowLine(r.err, ms)) << r.err;
  EXPECT_GE(ms, 500);

  CgiRequest quick{site.Env("GET"), {}, site.dir.path()};
  quick.env["QUILMARO_SLOW_REQUEST"] = "3600000";
  EXPECT_EQ(RunCgi(quick).err, "");
}

// A record cut short, replaced, written over or removed by someone else
// (an administrator's slip, a cleaner of /run): the process answers the
// next request as ever, and its record is back after it (or, for a file it
// could not see go, after the next request a second later).
TEST(PoolStatus, ARecordDamagedUnderTheProcessCostsNoRequestAndComesBack) {
  Site site;
  TempDir status;
  FastCgiProcess p(site.dir.path(), Deployment(site, status.path()));
  std::string form = RunCgi({site.Env("GET"), {}, site.dir.path()}).out;
  ASSERT_EQ(p.Ask(kGet, "").out, form);
  std::string file = status.File(std::to_string(p.pid()) + ".status");
  struct Damage {
    const char* what;
    void (*apply)(const std::string& file, const TempDir& dir);
  } damages[] = {
      {"cut to nothing", [](const std::string& f, const TempDir&) { truncate(f.c_str(), 0); }},
      {"cut within the record", [](const std::string& f, const TempDir&) { truncate(f.c_str(), 20); }},
      {"written over in place",
       [](const std::string& f, const TempDir&) {
         int fd = open(f.c_str(), O_WRONLY);
         std::string junk(4096, 'x');
         EXPECT_EQ(write(fd, junk.data(), junk.size()), 4096);
         close(fd);
       }},
      {"replaced by renaming",
       [](const std::string& f, const TempDir& d) {
         WriteFile(d.File("other"), std::string(4096, '\0'));
         rename(d.File("other").c_str(), f.c_str());
       }},
      {"removed", [](const std::string& f, const TempDir&) { unlink(f.c_str()); }},
      {"replaced by a folder",
       [](const std::string& f, const TempDir&) {
         unlink(f.c_str());
         mkdir(f.c_str(), 0700);
       }},
  };
  uint64_t served = 1;
  for (const Damage& d : damages) {
    d.apply(file, status);
    EXPECT_EQ(p.Ask(kGet, "").out, form) << d.what;
    ++served;
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(p.Ask(kGet, "").out, form) << d.what;
    ++served;
    ASSERT_TRUE(p.Running()) << d.what;
    PoolView view = RunPool(status.path());
    EXPECT_NE(view.out.find("pid=" + std::to_string(p.pid()) + " served=" +
                            std::to_string(served) + " current=idle "),
              std::string::npos)
        << d.what << ": " << view.out;
    rmdir(file.c_str());
  }
  EXPECT_EQ(p.Stderr(), "");
  EXPECT_EQ(p.StopWithin(10), 0);
  EXPECT_NE(access(file.c_str(), F_OK), 0) << "the ended process left its record";
}

// A process that runs while the test looks at its record.
struct Sleeper {
  pid_t pid = fork();
  Sleeper() {
    if (pid == 0) {
      execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~Sleeper() {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
};

void WriteRecord(const std::string& path, const StatusRecord& r, size_t size = sizeof(StatusRecord)) {
  WriteFile(path, std::string(reinterpret_cast<const char*>(&r), size));
}

// Records written by anyone who can write the folder: what they hold is
// shown escaped and cut, their numbers add up without wrapping, and a
// running process whose record cannot be read is named.
TEST(PoolStatus, TheViewTrustsNothingItReads) {
  TempDir status;
  Sleeper hostile, huge, cut, foreign;
  StatusRecord r{};
  std::memcpy(r.magic, kStatusMagic, sizeof kStatusMagic);
  r.pid = hostile.pid;
  r.served = UINT64_MAX;
  r.started_ms = INT64_MAX;        // in the future: up 0 s
  r.request_since_ms = INT64_MIN;  // the age does not wrap below 0
  std::string name = "\x1b[2J\x1b]0;owned\x07\nline\\";
  std::memset(r.database, 'A', sizeof r.database);  // no NUL at all
  std::memcpy(r.database, name.data(), name.size());
  WriteRecord(status.File(std::to_string(hostile.pid) + ".status"), r);
  r.pid = huge.pid;
  r.served = 1;
  r.started_ms = 0;
  r.request_since_ms = 0;
  std::strcpy(r.database, "/srv/ssc.db");
  WriteRecord(status.File(std::to_string(huge.pid) + ".status"), r);
  WriteRecord(status.File(std::to_string(cut.pid) + ".status"), r, 20);
  WriteRecord(status.File(std::to_string(foreign.pid) + ".status"), r);  // says huge's pid

  PoolView view = RunPool(status.path());
  EXPECT_EQ(view.status, 0);
  std::string shown = "\\x1B[2J\\x1B]0;owned\\x07\\x0Aline\\x5C" +
                      std::string(kShownField - name.size(), 'A') + "...";
  EXPECT_EQ(view.out.substr(0, view.out.find('\n') + 1),
            "4 processes, 1 busy, 18446744073709551616 requests served, 2 records unreadable\n");
  std::regex current("\npid=" + std::to_string(hostile.pid) +
                     " served=18446744073709551615 current=[0-9]+\\.[0-9]{3}s up=0s database=");
  EXPECT_TRUE(std::regex_search(view.out, current)) << view.out;
  EXPECT_NE(view.out.find(" up=0s database=" + shown + " database_age=-\n"), std::string::npos)
      << view.out;
  EXPECT_NE(view.out.find("pid=" + std::to_string(huge.pid) + " served=1 current=idle up="),
            std::string::npos) << view.out;
  EXPECT_NE(view.out.find("pid=" + std::to_string(cut.pid) + " record=unreadable (cut short)\n"),
            std::string::npos) << view.out;
  EXPECT_NE(view.out.find("pid=" + std::to_string(foreign.pid) +
                          " record=unreadable (of another process)\n"),
            std::string::npos) << view.out;
  for (char c : view.out)
    EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7f)) << "byte " << int(c) << " in " << view.out;
  EXPECT_EQ(std::count(view.out.begin(), view.out.end(), '\n'), 5) << view.out;
}

// The folder is the setting QUILMARO_STATUS_DIR, by the settings' one rule,
// from the environment or the argument: a relative path is refused, never
// passed over for the default folder.
TEST(PoolStatus, ARelativeFolderIsRefused) {
  const std::string refused = "quilmaro-pool: QUILMARO_STATUS_DIR is \"run/x\", not an absolute path.\n";
  PoolView from_environment = RunPool("", "QUILMARO_STATUS_DIR=run/x");
  EXPECT_EQ(from_environment.status, 2);
  EXPECT_EQ(from_environment.out, refused);
  PoolView from_argument = RunPool("run/x");
  EXPECT_EQ(from_argument.status, 2);
  EXPECT_EQ(from_argument.out, refused);
  TempDir status;
  EXPECT_EQ(RunPool("", "QUILMARO_STATUS_DIR=" + status.path()).out,
            "0 processes, 0 busy, 0 requests served\n");
}

TEST(PoolStatus, DatabaseShownWithoutSecrets) {
  struct {
    const char* setting;
    const char* shown;
  } cases[] = {
      {"/var/lib/quilmaro/ssc.db", "/var/lib/quilmaro/ssc.db"},
      {"postgresql://reader:secret@db.example.edu:5432/ssc?sslmode=require&password=x",
       "postgresql://db.example.edu:5432/ssc"},
      {"postgres://a@b@db/ssc", "postgres://db/ssc"},
      {"postgresql:///ssc?host=/run/postgresql&password=x", "postgresql:///ssc"},
      {"postgresql://u:p@db", "postgresql://db"},
      {"postgresql://db?password=x", "postgresql://db"},
      {"/srv/a\nb\tc.db", "/srv/a?b?c.db"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShownDatabase(c.setting), c.shown) << c.setting;
  EXPECT_EQ(ShownDatabase("/" + std::string(1000, 'a')).size(), sizeof(StatusRecord::database) - 1);
}

}  // namespace
