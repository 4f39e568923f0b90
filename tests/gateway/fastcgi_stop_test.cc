// A stop (SIGTERM, or SIGUSR1 from the pool's manager) through the real
// binary: every answer to what the web server already sent goes out whole,
// with its END_REQUEST, before the process ends; and a peer that never
// reads does not keep the process past the time limit.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "support/fastcgi_client.h"
#include "support/fastcgi_stream.h"
#include "support/run_cgi.h"

namespace {

using Env = std::map<std::string, std::string>;
using Clock = std::chrono::steady_clock;

const Env kGet = {{"REQUEST_METHOD", "GET"}, {"SCRIPT_NAME", "/cgi-bin/quilmaro/quilmaro.exe"}};

// Reads until the peer closes, pausing after each read as a busy web
// server would, so that the process finds the socket full again and again.
std::string ReadSlowlyUntilClosed(int fd, double seconds) {
  auto end = Clock::now() + std::chrono::duration<double>(seconds);
  std::string received;
  char buffer[65536];
  while (Clock::now() < end) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    received.append(buffer, static_cast<size_t>(n));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return received;
}

// The site's deployment with a time limit of its own. A function that is
// not inlined: GCC 12 warns falsely (-Wrestrict) on the string assignment
// inlined into these long test bodies.
[[gnu::noinline]] Env WithTimeLimit(const Site& site, const char* seconds) {
  Env deployment = site.Deployment();
  deployment["QUILMARO_TIME_LIMIT"] = seconds;
  return deployment;
}

// Requests pipelined on a kept connection (the last one not kept), sent at
// once to a peer that reads nothing until the stop: far more answers than
// the socket buffers hold wait in the process.
TEST(FastCgiStop, EveryPipelinedRequestOfAKeptConnectionIsAnswered) {
  constexpr int kRequests = 3000;
  for (int signal : {SIGTERM, SIGUSR1}) {
    Site site;
    Env deployment = WithTimeLimit(site, "5");
    FastCgiProcess process(site.dir.path(), deployment);
    int fd = process.Connect();
    ASSERT_GE(fd, 0);
    std::string sent;
    for (int i = 1; i < kRequests; ++i) sent += FastCgiRequestBytes(kGet, "", true, 1, 1);
    sent += FastCgiRequestBytes(kGet, "", true, 1, 0);
    std::thread sender([&] { SendAll(fd, sent); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    kill(process.pid(), signal);
    bool closed = false;
    std::string received = ReadUntilClosed(fd, 8, &closed);
    sender.join();
    close(fd);
    int answered = 0;
    FastCgiAnswer answer = ParseFastCgiAnswer(received, &answered);
    EXPECT_EQ(answered, kRequests) << strsignal(signal);
    EXPECT_EQ(answer.app_status, 0) << strsignal(signal);
    EXPECT_TRUE(closed) << strsignal(signal);
    EXPECT_EQ(process.ExitStatus(3), 0) << strsignal(signal);
  }
}

// A large report under way when the stop comes, read by a peer that keeps
// the socket full: the whole page and its END_REQUEST.
TEST(FastCgiStop, AReportUnderWayIsSentWholeWithItsEnd) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers make the page several times slower than its time limit
  // allows; FastCgiConnection.APageThePeerDoesNotReadWaitsInTheOutbox
  // covers the outbox under them.
  GTEST_SKIP() << "the large report outlasts its time limit under the sanitizers";
#endif
  Site site;
  TempDir data;
  Env deployment = site.Deployment(LargeReportDatabase(data.File("big.db"), 300000));
  // A limit far past the page's time (about 2 s), which a loaded machine
  // may stretch several times: the stop must wait for the page, not the
  // limit cut it.
  deployment["QUILMARO_TIME_LIMIT"] = "30";
  const std::string page = CgiReportPage(deployment, site.dir.path());
  ASSERT_GT(page.size(), 16u << 20);
  for (int run = 0; run < 3; ++run) {
    FastCgiProcess process(site.dir.path(), deployment);
    int fd = process.Connect();
    ASSERT_GE(fd, 0);
    SendAll(fd, FastCgiRequestBytes(ReportPost(), "Matricula=123456"));
    std::thread stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      kill(process.pid(), SIGTERM);
    });
    std::string received = ReadSlowlyUntilClosed(fd, 35);
    stopper.join();
    close(fd);
    int ends = 0;
    FastCgiAnswer answer = ParseFastCgiAnswer(received, &ends);
    EXPECT_EQ(ends, 1) << "run " << run << ": " << received.size() << " bytes";
    EXPECT_EQ(answer.app_status, 0) << "run " << run;
    EXPECT_TRUE(answer.out == page) << "run " << run << ": " << answer.out.size() << " of "
                                    << page.size() << " bytes";
    EXPECT_EQ(process.ExitStatus(3), 0);
  }
}

// A stop while answers wait for a peer that never reads them: the process
// still ends within the time limit (it lets that connection go).
TEST(FastCgiStop, APeerThatNeverReadsDoesNotHoldTheStop) {
  Site site;
  Env deployment = WithTimeLimit(site, "1");
  FastCgiProcess process(site.dir.path(), deployment);
  int fd = process.Connect();
  ASSERT_GE(fd, 0);
  std::string sent;
  for (int i = 0; i < 400; ++i) sent += FastCgiRequestBytes(kGet, "", true, 1, 1);
  std::thread sender([&] { SendAll(fd, sent); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto start = Clock::now();
  kill(process.pid(), SIGTERM);
  int status = process.ExitStatus(4);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  shutdown(fd, SHUT_RDWR);
  sender.join();
  close(fd);
  EXPECT_EQ(status, 0);
  EXPECT_LT(seconds, 2.5);
}

}  // namespace
