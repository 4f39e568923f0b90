// The PostgreSQL backend's conversation: a page is one round trip, its
// statements prepared once on a long-lived process's connection; the same
// pages through a stock PgBouncer in transaction mode, where a prepared
// statement may be missing from the server connection lent to the next
// transaction, or already there.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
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

Env PostParams(const std::string& id) {
  return {{"REQUEST_METHOD", "POST"},
          {"SCRIPT_NAME", "/cgi-bin/quilmaro/quilmaro.exe"},
          {"CONTENT_TYPE", "application/x-www-form-urlencoded"},
          {"CONTENT_LENGTH", std::to_string(10 + id.size())}};
}

Env Deployment(const Site& site, const std::string& db) {
  return site.Deployment(db);
}

// A TCP relay to a server that holds every chunk, each way, for a fixed
// time: a link with that much latency.
class SlowLink {
 public:
  SlowLink(int upstream_port, std::chrono::milliseconds delay)
      : upstream_(upstream_port), delay_(delay) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listener_, 16);
    socklen_t size = sizeof addr;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &size);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~SlowLink() {
    stop_ = true;
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    acceptor_.join();
    for (int fd : fds_) shutdown(fd, SHUT_RDWR);
    for (std::thread& t : pumps_) t.join();
    for (int fd : fds_) close(fd);
  }
  int port() const { return port_; }

 private:
  void Accept() {
    for (;;) {
      int client = accept(listener_, nullptr, nullptr);
      if (client < 0 || stop_) return;
      int server = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<uint16_t>(upstream_));
      connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      std::lock_guard<std::mutex> hold(lock_);
      fds_.push_back(client);
      fds_.push_back(server);
      pumps_.emplace_back([this, client, server] { Pump(client, server); });
      pumps_.emplace_back([this, client, server] { Pump(server, client); });
    }
  }

  // Reads from one side; a writer thread sends each chunk on once its time
  // has come.
  void Pump(int from, int to) {
    std::mutex m;
    std::condition_variable ready;
    std::deque<std::pair<Clock::time_point, std::string>> queue;
    bool ended = false;
    std::thread writer([&] {
      std::unique_lock<std::mutex> hold(m);
      for (;;) {
        ready.wait(hold, [&] { return ended || !queue.empty(); });
        if (queue.empty()) return;
        auto [due, bytes] = queue.front();
        queue.pop_front();
        hold.unlock();
        std::this_thread::sleep_until(due);
        if (write(to, bytes.data(), bytes.size()) < 0) {
        }
        hold.lock();
      }
    });
    char buffer[65536];
    for (ssize_t n; (n = read(from, buffer, sizeof buffer)) > 0;) {
      std::lock_guard<std::mutex> hold(m);
      queue.emplace_back(Clock::now() + delay_, std::string(buffer, n));
      ready.notify_one();
    }
    {
      std::lock_guard<std::mutex> hold(m);
      ended = true;
      ready.notify_one();
    }
    writer.join();
    shutdown(to, SHUT_WR);
  }

  int upstream_;
  std::chrono::milliseconds delay_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex lock_;
  std::vector<int> fds_;
  std::vector<std::thread> pumps_;
};

// Over a link of 100 ms each way, a long-lived process's page (its
// connection already made) takes one round trip: the transaction, the three
// statements and their answers go together.
TEST(PostgresConversation, APageIsOneRoundTrip) {
  PostgresServer server;
  constexpr auto kDelay = std::chrono::milliseconds(100);
  SlowLink link(server.port(), kDelay);
  std::string uri = "postgresql://quilmaro_reader:" + std::string(kReaderSecret) +
                    "@127.0.0.1:" + std::to_string(link.port()) + "/ssc";
  Site site;
  std::string expected = PostStudentId(site, "123456", server.SocketUri()).out;
  ASSERT_NE(expected.find("Banco de Alimentos del Valle"), std::string::npos);
  FastCgiProcess process(site.dir.path(), Deployment(site, uri));
  for (int i = 0; i < 4; ++i) {
    // The first request connects; those after it (and the first with its
    // statements prepared) reuse the connection.
    auto start = Clock::now();
    std::string page = process.Ask(PostParams("123456"), "Matricula=123456").out;
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    EXPECT_EQ(page, expected) << i;
    if (i > 0) {
      EXPECT_GE(ms, 2 * kDelay.count()) << i;
      EXPECT_LT(ms, 4 * kDelay.count()) << "request " << i << " took " << ms << " ms";
    }
  }
}

// The SSP rows come in the order the source holds them, as on SQLite and in
// a CGI process, on every page of a long-lived process: its statements stay
// prepared past the fifth execution, where the server may switch them to a
// generic plan that joins the rows in another order.
TEST(PostgresConversation, EveryPageOfALongLivedProcessIsTheCgiPage) {
  PostgresServer server;
  Site site;
  std::string sqlite = PostStudentId(site, "123456", SampleDatabase()).out;
  ASSERT_NE(sqlite.find("Servicio Social Profesional"), std::string::npos);
  ASSERT_EQ(PostStudentId(site, "123456", server.SocketUri()).out, sqlite);
  FastCgiProcess process(site.dir.path(), Deployment(site, server.SocketUri()));
  int different = 0;
  std::string first_different;
  for (int i = 0; i < 100; ++i) {
    std::string page = process.Ask(PostParams("123456"), "Matricula=123456").out;
    if (page != sqlite && different++ == 0) first_different = std::to_string(i) + ":\n" + page;
  }
  EXPECT_EQ(different, 0) << first_different;
}

// A long-lived process prepares each statement once on its connection and
// then only executes it; a process of one request sends unnamed ones.
TEST(PostgresConversation, ALongLivedProcessPreparesEachStatementOnce) {
  PostgresServer server;
  server.Psql("postgres", "ALTER SYSTEM SET log_min_duration_statement = 0");
  server.Psql("postgres", "SELECT pg_reload_conf()");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Site site;
  {
    FastCgiProcess process(site.dir.path(), Deployment(site, server.SocketUri()));
    for (const char* id : {"123456", "234567", "345678", "567890", "123456"})
      EXPECT_NE(process.Ask(PostParams(id), std::string("Matricula=") + id).out.find(id),
                std::string::npos);
  }
  std::string log = server.Log();
  auto count = [&](const std::string& pattern) {
    std::regex re(pattern);
    return std::distance(std::sregex_iterator(log.begin(), log.end(), re), std::sregex_iterator());
  };
  EXPECT_EQ(count("parse quilmaro_[0-9a-f]+: SELECT"), 3) << log;
  EXPECT_EQ(count("execute quilmaro_[0-9a-f]+: SELECT"), 15) << log;
  // The transaction's own steps too.
  EXPECT_EQ(count("parse quilmaro_[0-9a-f]+: BEGIN"), 1) << log;
  EXPECT_EQ(count("execute quilmaro_[0-9a-f]+: COMMIT"), 5) << log;
  EXPECT_EQ(count("execute <unnamed>: SELECT"), 0) << log;
  PostStudentId(site, "123456", server.SocketUri());
  log = server.Log();
  EXPECT_EQ(count("execute <unnamed>: SELECT"), 3) << log;
  EXPECT_EQ(count("parse quilmaro_[0-9a-f]+: SELECT"), 3) << log;
}

// A statement that fails gives the error page where its section begins,
// after what the statements before it wrote, though the page's statements
// were sent and answered together: in a CGI process (unnamed statements)
// and in a long-lived one whose statements were prepared before the table
// went.
TEST(PostgresConversation, AFailingStatementsErrorPageComesWhereItsSectionBegins) {
  // The first lines of a layout block, which each section opens.
  const std::string kLayoutBlockStart = "<TR VALIGN=\"top\" ALIGN=\"left\">\r\n<TD></TD>\r\n";
  PostgresServer server;
  Site site;
  std::string good = PostStudentId(site, "123456", server.SocketUri()).out;
  FastCgiProcess process(site.dir.path(), Deployment(site, server.SocketUri()));
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(process.Ask(PostParams("123456"), "Matricula=123456").out, good);
  struct Case {
    const char* table;
    const char* section;
  } cases[] = {{"proyecto_academico", "Profesional"}, {"proyecto", "Comunitario"}};
  for (const Case& c : cases) {
    server.Psql("ssc", std::string("DROP TABLE ") + c.table);
    size_t heading = good.find(std::string("<u>Servicio Social ") + c.section);
    ASSERT_NE(heading, std::string::npos);
    std::string expected =
        good.substr(0, good.rfind(kLayoutBlockStart, heading)) +
        UnexpectedErrorBlock("3146", std::string("relation \"") + c.table +
                                         "\" does not exist (SQLSTATE 42P01)") +
        kBottomBytes;
    EXPECT_EQ(PostStudentId(site, "123456", server.SocketUri()).out, expected) << c.table;
    EXPECT_EQ(process.Ask(PostParams("123456"), "Matricula=123456").out, expected) << c.table;
  }
  // The missing student's page on the same process: its name line and the
  // sections' not-registered lines until the first section fails.
  std::string missing = process.Ask(PostParams("567890"), "Matricula=567890").out;
  EXPECT_NE(missing.find("No registrado"), std::string::npos) << missing;
  EXPECT_TRUE(process.Running());
}

// Through PgBouncer in transaction mode, stock settings, a pool of two
// server connections: every report of the sample is the SQLite one, to the
// byte, while four FastCGI processes and CGI runs ask at once.
TEST(PostgresConversation, EveryReportIsRightThroughPgBouncerUnderLoad) {
  PostgresServer server;
  PgBouncer bouncer(server, 2);
  Site site;
  std::vector<std::string> ids = SampleStudentIds();
  std::map<std::string, std::string> expected;
  for (const std::string& id : ids)
    expected[id] = PostStudentId(site, id, SampleDatabase()).out;
  std::vector<std::unique_ptr<FastCgiProcess>> pool;
  for (int i = 0; i < 4; ++i)
    pool.push_back(std::make_unique<FastCgiProcess>(site.dir.path(), Deployment(site, bouncer.Uri())));
  std::atomic<int> right{0}, wrong{0};
  std::mutex lock;
  std::string first_wrong;
  auto check = [&](const std::string& id, const std::string& page) {
    if (page == expected[id]) {
      ++right;
    } else if (wrong++ == 0) {
      std::lock_guard<std::mutex> hold(lock);
      first_wrong = id + ":\n" + page;
    }
  };
  std::vector<std::thread> clients;
  for (size_t p = 0; p < pool.size(); ++p) {
    clients.emplace_back([&, p] {
      for (int round = 0; round < 2; ++round)
        for (const std::string& id : ids)
          check(id, pool[p]->Ask(PostParams(id), "Matricula=" + id).out);
    });
  }
  for (int c = 0; c < 2; ++c) {
    clients.emplace_back([&, c] {
      for (size_t i = c; i < ids.size(); i += 8)
        check(ids[i], PostStudentId(site, ids[i], bouncer.Uri()).out);
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(wrong, 0) << first_wrong;
  EXPECT_GT(right, static_cast<int>(ids.size()) * 8);
  for (auto& process : pool) EXPECT_TRUE(process->Running());
}

}  // namespace
