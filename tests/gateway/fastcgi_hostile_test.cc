// The persistent mode against web servers (or anything that reaches its
// socket) that misbehave: slow, silent, never reading, stopped mid-way. The
// real binary, with the time limit at 1 s; every limit must end that one
// connection, never the process, and the process must go on serving others
// meanwhile.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/fastcgi_client.h"
#include "support/fastcgi_stream.h"
#include "support/pages.h"
#include "support/run_cgi.h"

namespace {

using Env = std::map<std::string, std::string>;
using Clock = std::chrono::steady_clock;
using namespace fcgi_stream;

const char kStopped[] = "quilmaro.exe: the request was stopped at its time limit of 1 s\n";

Env Deployment(const Site& site) {
  Env env = site.Deployment();
  env["QUILMARO_TIME_LIMIT"] = "1";
  return env;
}

const Env kGet = {{"REQUEST_METHOD", "GET"}, {"SCRIPT_NAME", "/cgi-bin/quilmaro/quilmaro.exe"}};
const Env kPost = {{"REQUEST_METHOD", "POST"},
                   {"SCRIPT_NAME", "/cgi-bin/quilmaro/quilmaro.exe"},
                   {"CONTENT_TYPE", "application/x-www-form-urlencoded"},
                   {"CONTENT_LENGTH", "16"}};

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The form, asked on a connection of its own while the misbehaving one is
// open: answered whole, and soon.
void ExpectTheFormSoon(FastCgiProcess& process, const char* what) {
  auto start = Clock::now();
  FastCgiAnswer answer;
  try {
    answer = process.Ask(kGet, "");
  } catch (const std::exception& e) {
    ADD_FAILURE() << what << ": " << e.what();
    return;
  }
  EXPECT_EQ(answer.out, ReadFileBytes(FixturePath("pages/form.html"))) << what;
  EXPECT_LT(SecondsSince(start), 0.9) << what << ": the other connection held the process";
}

// The time limit while a request waits on its peer ends that request's
// connection (with END_REQUEST and status 3 where the stream allows it) and
// logs one line; the process lives and serves the next.
TEST(FastCgiHostile, TheTimeLimitDropsOneConnectionNotTheProcess) {
  std::string report_body = "Matricula=123456";
  // Responses pipelined on a kept connection that the peer never reads: far
  // more than the socket buffers hold.
  std::string unread;
  for (int i = 0; i < 400; ++i) unread += FastCgiRequestBytes(kGet, "", true, 1, 1);
  struct Case {
    const char* what;
    std::string sent;
    bool reads;            // the peer reads what comes back
    int32_t app_status;    // of the last END_REQUEST read; -1: none
    bool logged;           // the time-limit line
  } cases[] = {
      {"a body that stops arriving", FastCgiRequestBytes(kPost, "Ma", false), true, 3, true},
      {"parameters never ended", Begin(1) + Record(4, 1, Pair("REQUEST_METHOD", "GET")), true, 3,
       true},
      {"a peer that never reads its answers", unread, false, -1, false},
      {"the body sent on past CONTENT_LENGTH, never ended",
       FastCgiRequestBytes(kPost, report_body + "&more=bytes", false), true, 0, false},
  };
  for (const Case& c : cases) {
    Site site;
    FastCgiProcess process(site.dir.path(), Deployment(site));
    int fd = process.Connect();
    ASSERT_GE(fd, 0);
    if (!c.reads) {
      int small = 4096;
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    std::thread sender([&] { SendAll(fd, c.sent); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ExpectTheFormSoon(process, c.what);
    auto start = Clock::now();
    bool closed = false;
    std::string received;
    if (c.reads) {
      received = ReadUntilClosed(fd, 4, &closed);
    } else {
      // Not read until the process has let the connection go: then what is
      // left in the buffers drains and the stream ends.
      std::this_thread::sleep_for(std::chrono::milliseconds(1800));
      received = ReadUntilClosed(fd, 2, &closed);
    }
    double seconds = SecondsSince(start);
    shutdown(fd, SHUT_RDWR);
    sender.join();
    close(fd);
    EXPECT_TRUE(closed) << c.what;
    EXPECT_LT(seconds, 3.5) << c.what;
    if (c.reads) {
      FastCgiAnswer answer = ParseFastCgiAnswer(received);
      EXPECT_EQ(answer.app_status, c.app_status) << c.what;
      if (c.app_status == 0) {
        EXPECT_NE(answer.out.find("123456"), std::string::npos) << c.what;
      }
    }
    EXPECT_TRUE(process.Running()) << c.what;
    ExpectTheFormSoon(process, c.what);
    EXPECT_EQ(process.Stderr(), c.logged ? kStopped : "") << c.what;
  }
}

// Management records sent again and again by a peer that reads none of the
// answers: the process neither blocks on its sends nor buffers the answers
// without bound; the connection goes at the limit.
TEST(FastCgiHostile, APeerThatNeverReadsManagementAnswersIsLetGo) {
  Site site;
  FastCgiProcess process(site.dir.path(), Deployment(site));
  std::string ask_values;
  for (int i = 0; i < 50; ++i) ask_values += Pair("FCGI_MAX_CONNS", "");
  struct Flood {
    const char* what;
    std::string record;
  } floods[] = {{"unknown type 99", Record(99, 0, "")}, {"GET_VALUES", Record(9, 0, ask_values)}};
  for (const Flood& f : floods) {
    int fd = process.Connect();
    ASSERT_GE(fd, 0);
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::atomic<bool> done{false};
    std::thread flooder([&] {
      std::string burst;
      for (int i = 0; i < 64; ++i) burst += f.record;
      while (!done && send(fd, burst.data(), burst.size(), MSG_NOSIGNAL | MSG_DONTWAIT) != -1) {
      }
      while (!done) {
        if (send(fd, burst.data(), burst.size(), MSG_NOSIGNAL | MSG_DONTWAIT) == -1 &&
            errno != EAGAIN)
          break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ExpectTheFormSoon(process, f.what);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    bool closed = false;
    ReadUntilClosed(fd, 3, &closed);
    done = true;
    flooder.join();
    close(fd);
    EXPECT_TRUE(closed) << f.what << ": still open well past the limit";
    EXPECT_TRUE(process.Running()) << f.what;
  }
  EXPECT_EQ(process.Stderr(), "");  // no request was under way
}

// A request sent a byte at a time holds nothing: others are served, the slow
// one is dropped at its limit, and a stop meanwhile ends the process within
// the limit too.
TEST(FastCgiHostile, ARequestTrickledAByteAtATimeHoldsNothing) {
  Site site;
  FastCgiProcess process(site.dir.path(), Deployment(site));
  std::string request = FastCgiRequestBytes(kPost, "Matricula=123456");
  int fd = process.Connect();
  ASSERT_GE(fd, 0);
  std::atomic<bool> done{false};
  // BEGIN_REQUEST whole, then the parameters a byte at a time.
  SendAll(fd, request.substr(0, 16));
  std::thread trickle([&] {
    for (size_t i = 16; i < request.size() && !done; ++i) {
      if (send(fd, &request[i], 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ExpectTheFormSoon(process, "a trickled request");
  bool closed = false;
  auto start = Clock::now();
  std::string received = ReadUntilClosed(fd, 3, &closed);
  EXPECT_TRUE(closed);
  EXPECT_LT(SecondsSince(start), 1.5);
  EXPECT_EQ(ParseFastCgiAnswer(received).app_status, 3);
  done = true;
  trickle.join();
  close(fd);

  // Stopped while one trickles: out within the limit.
  fd = process.Connect();
  done = false;
  std::thread again([&] {
    for (size_t i = 0; i < request.size() && !done; ++i) {
      if (send(fd, &request[i], 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  start = Clock::now();
  int status = process.StopWithin(3);
  double seconds = SecondsSince(start);
  done = true;
  again.join();
  close(fd);
  ASSERT_NE(status, -1) << "still running 3 s after SIGTERM";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_LT(seconds, 1.5);
}

// A thousand connections that send nothing leave the process free: a correct
// request among them is answered at once.
TEST(FastCgiHostile, AThousandIdleConnectionsDoNotStarveTheProcess) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < 1100 && limit.rlim_max >= 1100) {
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 4096);
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  if (limit.rlim_cur < 1100) GTEST_SKIP() << "fewer than 1100 descriptors";
  Site site;
  Env deployment = Deployment(site);
  deployment["QUILMARO_TIME_LIMIT"] = "5";
  FastCgiProcess process(site.dir.path(), deployment);
  std::vector<int> idle;
  for (int i = 0; i < 1000; ++i) {
    int fd = process.Connect(/*wait=*/false);
    if (fd < 0) break;
    idle.push_back(fd);
  }
  EXPECT_GE(idle.size(), 1000u) << "the process stopped taking connections";
  auto start = Clock::now();
  FastCgiAnswer answer = process.Ask(kGet, "");
  double seconds = SecondsSince(start);
  EXPECT_EQ(answer.out, ReadFileBytes(FixturePath("pages/form.html")));
  EXPECT_LT(seconds, 2.0);
  for (int fd : idle) close(fd);
  EXPECT_TRUE(process.Running());
}

// A response on a connection the web server did not ask to keep ends with
// the process's close. A server that never closes its side must neither
// hold the process (the next connection is served meanwhile) nor keep the
// connection open.
TEST(FastCgiHostile, AnAnsweredConnectionLeftOpenHoldsNothing) {
  Site site;
  Env deployment = Deployment(site);
  deployment["QUILMARO_TIME_LIMIT"] = "5";
  FastCgiProcess process(site.dir.path(), deployment);
  const std::string form = ReadFileBytes(FixturePath("pages/form.html"));
  for (int round = 0; round < 3; ++round) {
    int open = process.Connect();
    ASSERT_GE(open, 0);
    auto start = Clock::now();
    SendAll(open, FastCgiRequestBytes(kGet, ""));
    ExpectTheFormSoon(process, "beside an answered connection left open");
    bool closed = false;
    FastCgiAnswer answer = ParseFastCgiAnswer(ReadUntilClosed(open, 3, &closed));
    EXPECT_EQ(answer.out, form);
    EXPECT_EQ(answer.app_status, 0);
    EXPECT_TRUE(closed);
    EXPECT_LT(SecondsSince(start), 0.5) << "the process kept the answered connection open";
    close(open);
  }
  EXPECT_TRUE(process.Running());
}

// QUILMARO_MAX_CONNECTIONS bounds what one process holds: past it a
// connection waits in the listening socket's queue (for another process of
// the pool to take) and is served once one of those held closes.
TEST(FastCgiHostile, TheConnectionLimitLeavesTheRestQueued) {
  Site site;
  Env deployment = Deployment(site);
  deployment["QUILMARO_TIME_LIMIT"] = "5";
  deployment["QUILMARO_MAX_CONNECTIONS"] = "2";
  FastCgiProcess process(site.dir.path(), deployment);
  int held[2] = {process.Connect(), process.Connect()};
  ASSERT_GE(held[0], 0);
  ASSERT_GE(held[1], 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // both taken
  int queued = process.Connect();
  ASSERT_GE(queued, 0);
  SendAll(queued, FastCgiRequestBytes(kGet, ""));
  EXPECT_EQ(ReadUntilClosed(queued, 0.5), "") << "a third connection was taken";
  close(held[0]);
  FastCgiAnswer answer = ParseFastCgiAnswer(ReadUntilClosed(queued, 3));
  EXPECT_EQ(answer.out, ReadFileBytes(FixturePath("pages/form.html")));
  close(queued);
  close(held[1]);
  EXPECT_TRUE(process.Running());
}

// A stop while requests are pipelined on a kept connection: every request
// the web server sent gets its answer before the process exits.
TEST(FastCgiHostile, AStopFinishesThePipelinedRequestsOfAKeptConnection) {
  Site site;
  FastCgiProcess process(site.dir.path(), Deployment(site));
  int fd = process.Connect();
  ASSERT_GE(fd, 0);
  std::string first = FastCgiRequestBytes(kPost, "Matricula=123456", true, 1, 1);
  std::string second = FastCgiRequestBytes(kGet, "", true, 1, 0);
  // The first request's body stops short, so that the stop comes while it is
  // under way; then the rest of it and the second come in one write.
  size_t cut = first.size() - 8 - 8 - 6;
  SendAll(fd, first.substr(0, cut));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  kill(process.pid(), SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  SendAll(fd, first.substr(cut) + second);
  bool closed = false;
  std::string received = ReadUntilClosed(fd, 3, &closed);
  close(fd);
  int requests = 0;
  FastCgiAnswer answer = ParseFastCgiAnswer(received, &requests);
  EXPECT_EQ(requests, 2) << Printable(received, 200);
  EXPECT_NE(answer.out.find("123456"), std::string::npos);
  EXPECT_NE(answer.out.find(ReadFileBytes(FixturePath("pages/form.html"))), std::string::npos);
  EXPECT_TRUE(closed);
  EXPECT_NE(process.StopWithin(2), -1);
}

}  // namespace
