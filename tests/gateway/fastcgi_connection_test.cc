#include "gateway/fastcgi/connection.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "gateway/fastcgi/listener.h"
#include "support/fastcgi_client.h"
#include "support/fastcgi_echo.h"
#include "support/fastcgi_stream.h"

namespace {

using namespace fcgi_stream;

struct Exchange {
  std::string output;
  uint64_t served = 0;
};

// The input sent by one thread, everything that comes back read by another,
// while the connection is served on the test's own thread over a socketpair.
Exchange Serve(const std::string& input, const fastcgi::RequestHandler& handler = Echo) {
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  std::thread writer([&] {
    size_t at = 0;
    while (at < input.size()) {
      ssize_t n = send(fds[1], input.data() + at, input.size() - at, MSG_NOSIGNAL);
      if (n <= 0) break;  // the layer closed its end
      at += static_cast<size_t>(n);
    }
    shutdown(fds[1], SHUT_WR);
  });
  Exchange exchange;
  std::thread reader([&] {
    char buffer[65536];
    ssize_t n;
    while ((n = read(fds[1], buffer, sizeof buffer)) > 0) exchange.output.append(buffer, n);
  });
  fastcgi::Connection connection(fds[0]);
  exchange.served = fastcgi::ServeConnection(connection, handler);
  writer.join();
  reader.join();
  close(fds[1]);
  return exchange;
}

std::string Params(uint16_t id, const std::string& pairs, size_t most = 65535) {
  return Stream(4, id, pairs, most) + Record(4, id, "");
}
std::string Body(uint16_t id, const std::string& body) {
  return Stream(5, id, body) + Record(5, id, "");
}

const std::string kPost = Pair("REQUEST_METHOD", "POST") + Pair("CONTENT_LENGTH", "16");
const std::string kPostEcho = "REQUEST_METHOD=POST\nCONTENT_LENGTH=16\nbody:Matricula=123456";
constexpr uint8_t kKeep = 1;

TEST(FastCgiConnection, AnswersEachRecordStreamAsTheProtocolSays) {
  const std::string big(65536, 'x');
  const std::string post = Begin(1) + Params(1, kPost) + Body(1, "Matricula=123456");
  const std::string get_values = Record(9, 0, Pair("FCGI_MAX_CONNS", "") + Pair("FCGI_MAX_REQS", "") +
                                                  Pair("FCGI_MPXS_CONNS", "") + Pair("X", ""));
  const std::string values = Record(10, 0, Pair("FCGI_MAX_CONNS", "1") +
                                               Pair("FCGI_MAX_REQS", "1") +
                                               Pair("FCGI_MPXS_CONNS", "0"));
  struct Case {
    const char* what;
    std::string input;
    std::string output;
  } cases[] = {
      {"a POST; the connection closes after it", post + post, Response(1, kPostEcho, 3)},
      {"params split inside lengths and names",
       Begin(1) + Params(1, kPost, 3) + Body(1, "Matricula=123456"), Response(1, kPostEcho, 3)},
      {"the body in pieces, with padding",
       Begin(1) + Params(1, kPost) + Record(5, 1, "Matri", 3) + Record(5, 1, "cula=1234", 7) +
           Record(5, 1, "56") + Record(5, 1, "", 5),
       Response(1, kPostEcho, 3)},
      {"no params, no body", Begin(1) + Record(4, 1, "") + Record(5, 1, ""),
       Response(1, "body:", 3)},
      {"a 64 KiB value, in two records each way", Begin(1) + Params(1, Pair("BIG", big)) + Body(1, ""),
       Response(1, "BIG=" + big + "\nbody:", 3)},
      {"GET_VALUES, then a request", get_values + post, values + Response(1, kPostEcho, 3)},
      {"a management record of unknown type", Record(42, 0, "xyz") + post,
       Record(11, 0, std::string("\x2A\0\0\0\0\0\0\0", 8)) + Response(1, kPostEcho, 3)},
      {"BEGIN_REQUEST as a management record", Record(1, 0, std::string(8, '\0')),
       Record(11, 0, std::string("\x01\0\0\0\0\0\0\0", 8))},
      {"another role, the connection not kept", Begin(1, 3) + Params(1, kPost) + post,
       EndRequest(1, 0, 3)},
      {"another role, the connection kept",
       Begin(1, 2, kKeep) + Params(1, kPost) + Body(1, "x") + post,
       EndRequest(1, 0, 3) + Response(1, kPostEcho, 3)},
      {"aborted while the body comes: never run",
       Begin(1) + Params(1, kPost) + Record(5, 1, "Matr") + Record(2, 1, "") + Record(5, 1, "icula"),
       EndRequest(1, 0, 0)},
      {"aborted before the params end",
       Begin(1, 1, kKeep) + Record(4, 1, "\x01") + Record(2, 1, "") + Begin(1) + Params(1, "") +
           Body(1, ""),
       EndRequest(1, 0, 0) + Response(1, "body:", 3)},
      {"other ids ignored, a second request refused",
       Begin(1) + Record(4, 2, "junk") + Record(4, 1, kPost) + Record(5, 3, "zzz") +
           Record(4, 1, "") + Begin(2) + Record(5, 2, "x") + Record(5, 1, "Matricula=123456") +
           Record(2, 7, "") + Record(5, 1, ""),
       EndRequest(2, 0, 1) + Response(1, kPostEcho, 3)},
      {"kept across two requests, the second body left unread",
       Begin(1, 1, kKeep) + Params(1, kPost) + Body(1, "Matricula=123456") + Begin(1) +
           Params(1, Pair("SKIP_BODY", "1")) + Body(1, "unread") + post,
       Response(1, kPostEcho, 3) + Response(1, "SKIP_BODY=1\n", 3)},
      {"a header cut short", Begin(1) + Params(1, "") + Record(5, 1, "").substr(0, 5), ""},
      {"a record's content cut short",
       Begin(1) + Record(4, 1, kPost).substr(0, 20), ""},
      {"version 2", std::string("\x02") + post.substr(1), ""},
      {"a BEGIN_REQUEST body of 7 bytes", Record(1, 1, std::string(7, '\0')) + post, ""},
      {"params over 1 MiB", Begin(1) + Params(1, Pair("X", std::string(1024 * 1024, 'x'))) +
                                Body(1, ""),
       ""},
      {"a pair longer than the params", Begin(1) + Params(1, "\x7F\x01" "ab") + Body(1, ""), ""},
      {"a 2 GiB length", Begin(1) + Params(1, std::string("\xFF\xFF\xFF\xFF\x01", 5) + "ab") +
                             Body(1, ""),
       ""},
      {"the body before the params end", Begin(1) + Record(4, 1, kPost) + Body(1, "x"), ""},
      {"STDOUT sent to the application",
       Begin(1) + Params(1, "") + Record(6, 1, "x") + Record(5, 1, ""), ""},
      {"params after the params ended",
       Begin(1) + Params(1, "") + Record(4, 1, Pair("A", "1")) + Record(5, 1, ""), ""},
      {"nothing at all", "", ""},
  };
  for (const Case& c : cases) {
    Exchange e = Serve(c.input);
    EXPECT_EQ(Printable(e.output), Printable(c.output)) << c.what;
  }
}

TEST(FastCgiConnection, FlushSendsWhatIsBufferedAndEndAddsTheRest) {
  Exchange e = Serve(Begin(1) + Params(1, "") + Body(1, "ignored"), [](fastcgi::Request& r) {
    r.Write("Content-Type: text/html\r\n\r\n");
    r.Write("<p>");
    r.Flush();
    r.Flush();  // nothing buffered: no empty record, which would end the stream
    r.Write("</p>");
    // left without End: the loop ends it with status 0
  });
  EXPECT_EQ(Printable(e.output),
            Printable(Record(6, 1, "Content-Type: text/html\r\n\r\n<p>") + Response(1, "</p>", 0)));
  EXPECT_EQ(e.served, 1u);
}

TEST(FastCgiConnection, AClientThatGoesAwayMidResponseCostsNothingButTheResponse) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  std::string input = Begin(1) + Params(1, kPost) + Body(1, "Matricula=123456");
  ASSERT_EQ(write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  fastcgi::Connection connection(fds[0]);
  fastcgi::Request* request = connection.NextRequest();
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->Param("CONTENT_LENGTH"), "16");
  EXPECT_EQ(request->Param("content_length"), std::nullopt);
  close(fds[1]);  // the server goes away before the response
  // More than a socket buffer holds, so the writes meet the closed end; the
  // default SIGPIPE of the test process would end it here.
  std::string page(4 * 1024 * 1024, 'p');
  for (int i = 0; i < 4; ++i) {
    request->Write(page);
    request->Flush();
  }
  request->End(0);
  EXPECT_FALSE(connection.open());
  EXPECT_EQ(connection.NextRequest(), nullptr);
  char byte;
  EXPECT_EQ(request->ReadStdin(&byte, 1), 0u);

  // The same object on a new connection keeps nothing of the old one.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  std::string next = Begin(1) + Params(1, "") + Body(1, "");
  ASSERT_EQ(write(fds[1], next.data(), next.size()), static_cast<ssize_t>(next.size()));
  shutdown(fds[1], SHUT_WR);
  connection.Adopt(fds[0]);
  EXPECT_EQ(fastcgi::ServeConnection(connection, Echo), 1u);
  std::string output(1024, '\0');
  ssize_t n = read(fds[1], output.data(), output.size());
  output.resize(n > 0 ? n : 0);
  EXPECT_EQ(Printable(output), Printable(Response(1, "body:", 3)));
  close(fds[1]);
}

}  // namespace

namespace {

// A page written line by line to a connection whose peer reads all the
// while: how many sendmsg calls the layer made for it, and how much of it
// had reached the peer when the application had written it all but not yet
// ended the request.
struct PageOut {
  uint64_t sends = 0;
  size_t seen_before_end = 0;
  std::string output;
};

PageOut WritePage(size_t page_bytes) {
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  std::string input = Begin(1) + Params(1, "") + Body(1, "");
  EXPECT_EQ(write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  PageOut out;
  std::atomic<size_t> seen{0};
  std::thread reader([&] {
    char buffer[65536];
    ssize_t n;
    while ((n = read(fds[1], buffer, sizeof buffer)) > 0) {
      out.output.append(buffer, n);
      seen += static_cast<size_t>(n);
    }
  });
  fastcgi::Connection connection(fds[0]);
  fastcgi::Request* request = connection.NextRequest();
  EXPECT_NE(request, nullptr);
  uint64_t before = connection.sends();
  const std::string line(98, 'l');
  for (size_t written = 0; written < page_bytes; written += line.size() + 2) {
    request->Write(line);
    request->Write("\r\n");
  }
  // What the kernel took must reach the reader; give it a moment.
  for (int i = 0; i < 200 && seen < page_bytes / 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  out.seen_before_end = seen;
  request->End(0);
  out.sends = connection.sends() - before;
  shutdown(fds[1], SHUT_WR);
  EXPECT_EQ(connection.NextRequest(), nullptr);  // what is queued goes out first
  reader.join();
  close(fds[1]);
  return out;
}

// A usual page goes out whole in one system call at the end; a large one
// goes out while it is written, so that it is never held whole.
TEST(FastCgiConnection, AUsualPageGoesOutInOneSendALargeOneAsItIsWritten) {
  PageOut usual = WritePage(100 * 1000);
  EXPECT_EQ(usual.sends, 1u);
  EXPECT_EQ(usual.seen_before_end, 0u);
  EXPECT_EQ(usual.output.size(), 100 * 1000 + 100 * 1000 / 65535 * 8 + 8 + 8 + 16);

  size_t big = 8 * 1024 * 1024;
  PageOut large = WritePage(big);
  EXPECT_GE(large.seen_before_end, big / 2);
  EXPECT_GT(large.sends, 1u);
  const std::string end = Record(6, 1, "") + EndRequest(1, 0, 0);
  ASSERT_GE(large.output.size(), end.size());
  EXPECT_EQ(Printable(std::string(large.output, large.output.size() - end.size())),
            Printable(end));
}

}  // namespace

namespace {

// The connections of a process share one budget for what they buffer: a
// request that would pass it is refused as overloaded, and what the others
// hold is given back when they end.
TEST(FastCgiConnection, ARequestPastTheProcessBufferBudgetIsRefusedAsOverloaded) {
  fastcgi::BufferBudget budget(100);
  int a[2], b[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, a), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, b), 0);
  fastcgi::Connection first, second;
  first.Adopt(a[0], {}, false, &budget);
  second.Adopt(b[0], {}, false, &budget);
  // The first holds 61 bytes of parameters, its request not yet complete.
  std::string held = Begin(1) + Record(4, 1, Pair("A", std::string(58, 'a')));
  ASSERT_EQ(write(a[1], held.data(), held.size()), static_cast<ssize_t>(held.size()));
  first.Receive();
  EXPECT_EQ(budget.used(), 61u);
  // The second would take 61 more: refused, and its connection closed.
  ASSERT_EQ(write(b[1], held.data(), held.size()), static_cast<ssize_t>(held.size()));
  second.Receive();
  EXPECT_FALSE(second.open());
  char answer[64];
  ssize_t n = read(b[1], answer, sizeof answer);
  EXPECT_EQ(Printable(std::string(answer, n > 0 ? n : 0)), Printable(EndRequest(1, 0, 2)));
  // The first completes and runs; its bytes go back to the budget.
  std::string rest = Record(4, 1, "") + Body(1, "");
  ASSERT_EQ(write(a[1], rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
  shutdown(a[1], SHUT_WR);
  fastcgi::Request* request = first.NextRequest();
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->Param("A"), std::string(58, 'a'));
  request->End(0);
  EXPECT_EQ(budget.used(), 0u);
  close(a[1]);
  close(b[1]);
}

// A page written while the peer reads nothing: with a budget that allows
// spilling, the page ends at once (its bytes wait in the connection's
// outbox, memory then a memory file) and the peer, reading later, gets it
// whole, in order, with its END_REQUEST. With no room to spill, the page
// waits for the peer as before, and still arrives whole.
TEST(FastCgiConnection, APageThePeerDoesNotReadWaitsInTheOutbox) {
  const size_t kPage = 8 * 1024 * 1024;
  std::string page(kPage, '\0');
  for (size_t i = 0; i < kPage; ++i) page[i] = static_cast<char>('a' + (i * 7919) % 26);
  for (size_t spill_room : {size_t{64} << 20, size_t{0}}) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    std::string input = Begin(1) + Params(1, "") + Body(1, "");
    ASSERT_EQ(write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    fastcgi::BufferBudget budget(64 << 20, spill_room);
    fastcgi::Connection connection;
    connection.Adopt(fds[0], {}, false, &budget);
    fastcgi::Request* request = connection.NextRequest();
    ASSERT_NE(request, nullptr);
    std::string out;
    // Without room to spill, the peer reads late, while the page waits.
    std::thread late_reader;
    if (!spill_room)
      late_reader = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        out = ReadUntilClosed(fds[1], 20);
      });
    auto start = std::chrono::steady_clock::now();
    for (size_t at = 0; at < kPage; at += 100000) request->Write(page.substr(at, 100000));
    request->End(0);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (spill_room) {
      EXPECT_LT(seconds, 0.25) << "the page waited for its peer";
      EXPECT_TRUE(connection.wants_output());
      EXPECT_GT(budget.spilled(), 0u);
      EXPECT_LE(budget.used(), 512u * 1024);
      late_reader = std::thread([&] { out = ReadUntilClosed(fds[1], 20); });
    } else {
      EXPECT_GE(seconds, 0.25) << "the page did not wait for its peer";
      EXPECT_EQ(budget.spilled(), 0u);
    }
    EXPECT_EQ(connection.NextRequest(), nullptr);  // sends what waits, then ends
    late_reader.join();
    EXPECT_EQ(budget.spilled(), 0u);
    EXPECT_EQ(budget.used(), 0u);
    FastCgiAnswer answer = ParseFastCgiAnswer(out);
    EXPECT_TRUE(answer.out == page) << answer.out.size() << " of " << kPage << " bytes, spill room " << spill_room;
    EXPECT_EQ(answer.app_status, 0);
    close(fds[1]);
  }
}

// Thousands of small management records at once, from a peer that reads
// nothing until the connection is done (as a web server busy elsewhere may):
// the answers go out together, so the socket's buffer, which a Unix socket
// counts per send, does not fill with one send each and hold the request
// behind them until the idle limit.
TEST(FastCgiConnection, ABurstOfManagementRecordsIsAnsweredInFewSends) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  const int kRecords = 2000;  // 16 000 bytes, within one read
  std::string input, expected;
  for (int i = 0; i < kRecords; ++i) {
    input += Record(99, 0, "");
    expected += Record(11, 0, std::string("\x63\0\0\0\0\0\0\0", 8));
  }
  input += Begin(1) + Params(1, Pair("REQUEST_METHOD", "GET")) + Body(1, "");
  ASSERT_EQ(write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  shutdown(fds[1], SHUT_WR);
  fastcgi::Limits limits;
  limits.idle_ms = limits.request_ms = 3000;
  fastcgi::Connection connection(fds[0], limits);
  auto start = std::chrono::steady_clock::now();
  fastcgi::Request* request = connection.NextRequest();
  ASSERT_NE(request, nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_LE(connection.sends(), 4u);
  request->Write("done");
  request->End(0);
  EXPECT_EQ(connection.NextRequest(), nullptr);
  std::string output = ReadUntilClosed(fds[1], 3);
  close(fds[1]);
  EXPECT_EQ(Printable(output, 200), Printable(expected + Response(1, "done", 0), 200));
  EXPECT_EQ(output.size(), expected.size() + Response(1, "done", 0).size());
}

}  // namespace
