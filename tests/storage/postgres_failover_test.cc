// A FastCGI pool under load while its database servers fail: a primary with
// a streaming hot standby behind a two-host URI, each stopped in turn at
// once; sessions ended by the administrator; a server frozen for a moment.
// Every response is the right page or the complete error page; error pages
// come only just after the failure, then every page is right again, and no
// process of the pool dies.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <dirent.h>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/fastcgi_client.h"
#include "support/pages.h"
#include "support/postgres_server.h"
#include "support/run_cgi.h"

namespace {

using Env = std::map<std::string, std::string>;
using Clock = std::chrono::steady_clock;

Env PostParams() {
  return {{"REQUEST_METHOD", "POST"},
          {"SCRIPT_NAME", "/cgi-bin/quilmaro/quilmaro.exe"},
          {"CONTENT_TYPE", "application/x-www-form-urlencoded"},
          {"CONTENT_LENGTH", "16"}};
}

// Whether the page is the complete unexpected-error page, whatever its code
// and description.
bool IsErrorPage(const std::string& page) {
  std::string shape = kTopBytes + UnexpectedErrorBlock("\x01", "\x02") + kBottomBytes;
  size_t code = shape.find('\x01'), description = shape.find('\x02');
  std::string head = shape.substr(0, code), middle = shape.substr(code + 1, description - code - 1),
              tail = shape.substr(description + 1);
  if (page.size() < shape.size() || page.compare(0, head.size(), head) != 0 ||
      page.compare(page.size() - tail.size(), tail.size(), tail) != 0)
    return false;
  size_t digits = head.size();
  while (digits < page.size() && isdigit(static_cast<unsigned char>(page[digits]))) ++digits;
  if (digits == head.size() || page.compare(digits, middle.size(), middle) != 0) return false;
  size_t from = digits + middle.size(), to = page.size() - tail.size();
  return from <= to && page.substr(from, to - from).find("\r\n") == std::string::npos;
}

// Eight clients posting 123456 to a pool of four FastCGI processes, each
// response noted with its time.
class LoadedPool {
 public:
  LoadedPool(const Site& site, const std::string& db, const std::string& expected)
      : expected_(expected) {
    Env env = site.Deployment(db);
    for (int i = 0; i < 4; ++i)
      pool_.push_back(std::make_unique<FastCgiProcess>(site.dir.path(), env));
    for (size_t c = 0; c < 8; ++c) {
      clients_.emplace_back([this, c] {
        while (!done_) {
          std::string page = pool_[c % pool_.size()]->Ask(PostParams(), "Matricula=123456").out;
          Clock::time_point at = Clock::now();
          std::lock_guard<std::mutex> hold(lock_);
          Kind kind = page == expected_ ? kRight : IsErrorPage(page) ? kError : kWrong;
          log_.push_back({at, kind});
          if (kind == kWrong && wrong_example_.empty()) wrong_example_ = page;
        }
      });
    }
  }
  ~LoadedPool() { Stop(); }

  void Stop() {
    done_ = true;
    for (std::thread& t : clients_)
      if (t.joinable()) t.join();
  }

  // The responses after from: errors only within window of from, right
  // pages after it (at least some), none wrong.
  void ExpectRecoveredAfter(Clock::time_point from, std::chrono::milliseconds window,
                            const std::string& what, int most_errors = 1000) {
    std::lock_guard<std::mutex> hold(lock_);
    int right_after = 0, errors = 0, late_errors = 0, wrong = 0;
    for (const Response& r : log_) {
      if (r.at < from) continue;
      if (r.kind == kWrong) ++wrong;
      if (r.kind == kError) ++errors, late_errors += r.at > from + window;
      if (r.kind == kRight && r.at > from + window) ++right_after;
    }
    EXPECT_EQ(wrong, 0) << what << ": " << wrong_example_;
    EXPECT_EQ(late_errors, 0) << what << ": error pages later than " << window.count() << " ms";
    EXPECT_LE(errors, most_errors) << what;
    EXPECT_GT(right_after, 20) << what;
    for (auto& process : pool_) EXPECT_TRUE(process->Running()) << what;
  }

  int ErrorsSince(Clock::time_point from) {
    std::lock_guard<std::mutex> hold(lock_);
    int errors = 0;
    for (const Response& r : log_) errors += r.at >= from && r.kind == kError;
    return errors;
  }

 private:
  enum Kind { kRight, kError, kWrong };
  struct Response {
    Clock::time_point at;
    Kind kind;
  };
  std::string expected_;
  std::vector<std::unique_ptr<FastCgiProcess>> pool_;
  std::vector<std::thread> clients_;
  std::atomic<bool> done_{false};
  std::mutex lock_;
  std::vector<Response> log_;
  std::string wrong_example_;
};

void Serve(std::chrono::milliseconds how_long) { std::this_thread::sleep_for(how_long); }

TEST(PostgresFailover, AStandbyTakesOverAndThePrimaryBack) {
  PostgresServer primary;
  std::unique_ptr<PostgresServer> standby = PostgresServer::StandbyOf(primary);
  // The URI that the deployment guide gives, primary first.
  std::string uri = "postgresql://quilmaro_reader:" + std::string(kReaderSecret) + "@" +
                    primary.TcpHost() + "," + standby->TcpHost() + "/ssc?target_session_attrs=any";
  Site site;
  std::string expected = PostStudentId(site, "123456", primary.SocketUri()).out;
  ASSERT_EQ(PostStudentId(site, "123456", standby->SocketUri()).out, expected);
  LoadedPool pool(site, uri, expected);
  Serve(std::chrono::milliseconds(1000));
  Clock::time_point stopped = Clock::now();
  primary.StopImmediately();
  Serve(std::chrono::milliseconds(2000));
  pool.ExpectRecoveredAfter(stopped, std::chrono::milliseconds(500), "primary stopped");

  primary.Restart();
  Serve(std::chrono::milliseconds(500));
  stopped = Clock::now();
  standby->StopImmediately();
  Serve(std::chrono::milliseconds(2000));
  pool.Stop();
  pool.ExpectRecoveredAfter(stopped, std::chrono::milliseconds(500), "standby stopped");
}

// The pids of a server's processes: the postmaster and its children.
std::vector<pid_t> ServerProcesses(pid_t postmaster) {
  std::vector<pid_t> pids = {postmaster};
  DIR* proc = opendir("/proc");
  while (dirent* e = readdir(proc)) {
    pid_t pid = atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
    std::string line;
    std::getline(stat, line);
    size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == postmaster) pids.push_back(pid);
  }
  closedir(proc);
  return pids;
}

TEST(PostgresFailover, SessionsEndedOrAServerFrozenCostAtMostAPagePerSession) {
  PostgresServer server;
  Site site;
  std::string expected = PostStudentId(site, "123456", server.SocketUri()).out;
  LoadedPool pool(site, server.TcpUri(), expected);
  Serve(std::chrono::milliseconds(800));
  Clock::time_point ended = Clock::now();
  int terminated = 0;
  for (int round = 0; round < 3; ++round) {
    std::string count = server.Psql(
        "postgres",
        "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity "
        "WHERE application_name = 'quilmaro'");
    terminated += atoi(count.c_str());
    Serve(std::chrono::milliseconds(400));
  }
  Serve(std::chrono::milliseconds(600));
  EXPECT_GE(terminated, 4);
  pool.ExpectRecoveredAfter(ended, std::chrono::milliseconds(1500), "sessions ended", terminated);

  // Frozen for a second, well within the client's bound: pages wait, none
  // fails.
  Clock::time_point frozen = Clock::now();
  std::vector<pid_t> pids = ServerProcesses(server.pid());
  for (pid_t pid : pids) kill(pid, SIGSTOP);
  Serve(std::chrono::milliseconds(1000));
  for (pid_t pid : pids) kill(pid, SIGCONT);
  Serve(std::chrono::milliseconds(1000));
  pool.Stop();
  EXPECT_EQ(pool.ErrorsSince(frozen), 0);
  pool.ExpectRecoveredAfter(frozen, std::chrono::milliseconds(0), "server frozen", 0);
}

// A long-lived process gathers a page and sends it whole, but not past a
// wait on the server: what the page wrote before it asked the database (the
// top template) reaches the web server while the server is frozen, and the
// rest follows in one piece once it answers (the server answered the whole
// page at once, so the sections after the first wait on nothing).
TEST(PostgresFailover, WhatIsWrittenBeforeAFrozenServerIsAskedReachesTheClient) {
  PostgresServer server;
  Site site;
  Env env = site.Deployment(server.SocketUri());
  FastCgiProcess process(site.dir.path(), env);
  std::string good = process.Ask(PostParams(), "Matricula=123456").out;
  ASSERT_EQ(good.rfind(kTopBytes, 0), 0u) << good;

  std::vector<pid_t> pids = ServerProcesses(server.pid());
  for (pid_t pid : pids) kill(pid, SIGSTOP);
  int fd = process.Connect();
  ASSERT_GE(fd, 0);
  std::string sent = FastCgiRequestBytes(PostParams(), "Matricula=123456");
  ASSERT_EQ(write(fd, sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
  std::string early = ReadUntilClosed(fd, 1.5);
  for (pid_t pid : pids) kill(pid, SIGCONT);
  std::string rest = ReadUntilClosed(fd, 15);
  close(fd);
  FastCgiAnswer before = ParseFastCgiAnswer(early);
  EXPECT_EQ(before.out.rfind(kTopBytes, 0), 0u) << before.out;
  EXPECT_EQ(before.app_status, -1) << "the page ended while the server was frozen";
  EXPECT_EQ(ParseFastCgiAnswer(rest).stdout_records, 1) << "the rest came in pieces";
  FastCgiAnswer whole = ParseFastCgiAnswer(early + rest);
  EXPECT_EQ(whole.out, good);
  EXPECT_EQ(whole.app_status, 0);
}

}  // namespace
