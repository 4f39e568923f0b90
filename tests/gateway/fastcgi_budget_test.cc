// What peers may make a process hold, through the real binary: every byte
// held for them, in and out, records begun included, lies within the
// process's one bound (64 MiB); past it the biggest requests still arriving
// are let go and the others served. A peer that stops reading a large page
// costs its connection, not the process: the page is finished at once into
// the connection's outbox and the process serves the others meanwhile.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/fastcgi_client.h"
#include "support/fastcgi_stream.h"
#include "support/run_cgi.h"

namespace {

using Env = std::map<std::string, std::string>;
using Clock = std::chrono::steady_clock;
using namespace fcgi_stream;

const Env kGet = {{"REQUEST_METHOD", "GET"}, {"SCRIPT_NAME", "/cgi-bin/quilmaro/quilmaro.exe"}};

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The peer has closed the connection (or reset it), after what it sent.
bool ClosedByPeer(int fd) {
  char buffer[256];
  for (;;) {
    ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    if (n <= 0) return true;
  }
}

bool EnoughDescriptors(rlim_t wanted) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < wanted && limit.rlim_max >= wanted) {
    limit.rlim_cur = wanted;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  return limit.rlim_cur >= wanted;
}

// A BEGIN_REQUEST and `bytes` of a PARAMS record that announces the most
// content a record may have: a record begun and never finished.
std::string RecordBegun(size_t bytes) {
  std::string header = {1, 4, 0, 1, static_cast<char>(0xFF), static_cast<char>(0xFF), 0, 0};
  return Begin(1) + header + std::string(bytes, 'p');
}

// 1,300 peers each begin a record of 65,000 bytes (85 MB in all, past the
// bound), then 200 more begin one of 1,000: the big ones past the bound are
// closed, the small ones (which are not the biggest) all kept, and a GET is
// answered meanwhile. On the code before, a record begun counted nothing:
// every peer was kept and the process held all 85 MB.
TEST(FastCgiBudget, PastTheBoundTheBiggestRecordsBegunAreLetGo) {
  if (!EnoughDescriptors(2000)) GTEST_SKIP() << "fewer than 2000 descriptors";
  Site site;
  Env deployment = site.Deployment();
  deployment["QUILMARO_TIME_LIMIT"] = "20";
  FastCgiProcess process(site.dir.path(), deployment);
  const std::string big = RecordBegun(65000), small = RecordBegun(1000);
  std::vector<int> bigs, smalls;
  for (int i = 0; i < 1300; ++i) {
    int fd = process.Connect(/*wait=*/false);
    ASSERT_GE(fd, 0);
    SendAll(fd, big);
    bigs.push_back(fd);
  }
  for (int i = 0; i < 200; ++i) {
    int fd = process.Connect(/*wait=*/false);
    ASSERT_GE(fd, 0);
    SendAll(fd, small);
    smalls.push_back(fd);
  }
  FastCgiAnswer answer = process.Ask(kGet, "");
  EXPECT_EQ(answer.out, ReadFileBytes(FixturePath("pages/form.html")));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  size_t bigs_closed = std::count_if(bigs.begin(), bigs.end(), ClosedByPeer);
  size_t smalls_closed = std::count_if(smalls.begin(), smalls.end(), ClosedByPeer);
  // 64 MiB hold about 1,030 records begun of 65,000 bytes.
  EXPECT_GE(bigs_closed, 250u);
  EXPECT_LE(bigs_closed, 400u);
  EXPECT_EQ(smalls_closed, 0u);
  for (int fd : bigs) close(fd);
  for (int fd : smalls) close(fd);
  EXPECT_TRUE(process.Running());
  EXPECT_EQ(process.Ask(kGet, "").out, ReadFileBytes(FixturePath("pages/form.html")));
}

// Peers that ask for a 6 MB report (100,000 rows; a second or so to make)
// and never read it, with a receive buffer of 4 KiB: the process makes both
// pages at once and is free again, so a GET on another connection is
// answered once they are made (on the code before, it waited for the first
// report's time limit), and the next at once; a peer that reads gets the
// whole page meanwhile; each slow peer's connection is closed at its time
// limit, with the time-limit line.
TEST(FastCgiBudget, APeerThatStopsReadingALargePageHoldsItsConnectionNotTheProcess) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers make the page several times slower than its time limit
  // allows; FastCgiConnection.APageThePeerDoesNotReadWaitsInTheOutbox
  // covers the outbox under them.
  GTEST_SKIP() << "the large report outlasts its time limit under the sanitizers";
#endif
  Site site;
  TempDir data;
  Env deployment = site.Deployment(LargeReportDatabase(data.File("big.db"), 100000));
  // A limit far past the two pages' making (about a second here), which a
  // loaded machine may stretch several times: a GET must not wait for it.
  deployment["QUILMARO_TIME_LIMIT"] = "15";
  const std::string page = CgiReportPage(deployment, site.dir.path());
  ASSERT_GT(page.size(), 5u << 20);
  FastCgiProcess process(site.dir.path(), deployment);
  const std::string form = ReadFileBytes(FixturePath("pages/form.html"));
  std::vector<int> slow;
  auto start = Clock::now();
  for (int i = 0; i < 2; ++i) {
    int fd = process.Connect();
    ASSERT_GE(fd, 0);
    int tiny = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &tiny, sizeof tiny);
    SendAll(fd, FastCgiRequestBytes(ReportPost(), "Matricula=123456"));
    slow.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // both taken
  EXPECT_EQ(process.Ask(kGet, "").out, form);
  EXPECT_LT(SecondsSince(start), 12.0) << "the slow peers held the process";
  auto asked = Clock::now();
  EXPECT_EQ(process.Ask(kGet, "").out, form);
  EXPECT_LT(SecondsSince(asked), 2.0) << "the slow peers held the process";
  FastCgiAnswer report = process.Ask(ReportPost(), "Matricula=123456");
  EXPECT_TRUE(report.out == page) << report.out.size() << " of " << page.size() << " bytes";
  EXPECT_EQ(report.app_status, 0);
  // Read only once both have met their limit (15 s from the request's
  // first record, taken once the page before it was made): what was sent
  // by then, and the end of the stream.
  const std::string stopped = "quilmaro.exe: the request was stopped at its time limit of 15 s\n";
  while (process.Stderr() != stopped + stopped && SecondsSince(start) < 30)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(process.Stderr(), stopped + stopped);
  EXPECT_LT(SecondsSince(start), 25.0);
  for (int fd : slow) {
    bool closed = false;
    FastCgiAnswer cut = ParseFastCgiAnswer(ReadUntilClosed(fd, 3, &closed));
    EXPECT_TRUE(closed);
    EXPECT_LT(cut.out.size(), page.size());
    EXPECT_EQ(cut.app_status, -1);
    close(fd);
  }
  EXPECT_TRUE(process.Running());
}

}  // namespace
