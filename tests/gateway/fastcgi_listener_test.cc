// The accept loop in a process of its own, as spawn-fcgi starts one: a
// listening socket on descriptor 0, requests from clients that connect to it,
// and the signals that stop it.
#include "gateway/fastcgi/listener.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/fastcgi_echo.h"
#include "support/fastcgi_stream.h"

namespace {

using namespace fcgi_stream;

// A listening socket: an abstract Unix name (nothing in the file system), or
// TCP on a free port of 127.0.0.1.
struct Listening {
  int fd = -1;
  sockaddr_storage address{};
  socklen_t length = 0;
};

Listening ListenUnix() {
  static int counter = 0;
  Listening l;
  l.fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto* un = reinterpret_cast<sockaddr_un*>(&l.address);
  un->sun_family = AF_UNIX;
  std::string name = "quilmaro-fcgi-test-" + std::to_string(getpid()) + "-" +
                     std::to_string(++counter);
  std::copy(name.begin(), name.end(), un->sun_path + 1);  // sun_path[0] == 0: abstract
  l.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  EXPECT_EQ(bind(l.fd, reinterpret_cast<sockaddr*>(&l.address), l.length), 0);
  EXPECT_EQ(listen(l.fd, 16), 0);
  return l;
}

Listening ListenTcp() {
  Listening l;
  l.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto* in = reinterpret_cast<sockaddr_in*>(&l.address);
  in->sin_family = AF_INET;
  in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  l.length = sizeof(sockaddr_in);
  EXPECT_EQ(bind(l.fd, reinterpret_cast<sockaddr*>(&l.address), l.length), 0);
  EXPECT_EQ(getsockname(l.fd, reinterpret_cast<sockaddr*>(&l.address), &l.length), 0);
  EXPECT_EQ(listen(l.fd, 16), 0);
  return l;
}

// The loop in a child whose descriptor 0 is the listening socket; its exit
// status is the number of requests it served.
pid_t StartServer(const Listening& l, fastcgi::RequestHandler handler = Echo) {
  pid_t pid = fork();
  if (pid == 0) {
    dup2(l.fd, STDIN_FILENO);
    if (!fastcgi::StandardInputIsListeningSocket()) _exit(100);
    uint64_t served = fastcgi::ServeFastCgi(STDIN_FILENO, handler);
    _exit(static_cast<int>(served < 99 ? served : 99));
  }
  close(l.fd);
  return pid;
}

int Connect(const Listening& l) {
  int fd = socket(l.address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&l.address), l.length), 0);
  return fd;
}

void SendAll(int fd, const std::string& bytes) {
  ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

std::string ReadExactly(int fd, size_t size) {
  std::string out(size, '\0');
  size_t at = 0;
  while (at < size) {
    ssize_t n = read(fd, out.data() + at, size - at);
    if (n <= 0) break;
    at += static_cast<size_t>(n);
  }
  out.resize(at);
  return out;
}

std::string ReadToEnd(int fd) {
  std::string out;
  char buffer[65536];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, n);
  return out;
}

// One whole exchange on a connection of its own.
std::string Ask(const Listening& l, const std::string& input) {
  int fd = Connect(l);
  SendAll(fd, input);
  std::string out = ReadToEnd(fd);
  close(fd);
  return out;
}

int ExitStatus(pid_t pid) {
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Request(uint16_t id, const std::string& pairs, const std::string& body,
                    uint8_t flags = 0) {
  return Begin(id, 1, flags) + Stream(4, id, pairs) + Record(4, id, "") + Stream(5, id, body) +
         Record(5, id, "");
}

TEST(FastCgiListener, ServesConnectionsInTurnUntilAStopSignalWhileWaiting) {
  for (int signal : {SIGTERM, SIGUSR1, SIGINT}) {
    Listening l = ListenUnix();
    pid_t pid = StartServer(l);
    Listening client = l;
    EXPECT_EQ(Printable(Ask(client, Request(1, Pair("A", "1"), "x"))),
              Printable(Response(1, "A=1\nbody:x", 3)));
    EXPECT_EQ(Printable(Ask(client, Request(9, "", "yz"))), Printable(Response(9, "body:yz", 3)));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // back in accept
    kill(pid, signal);
    EXPECT_EQ(ExitStatus(pid), 2) << strsignal(signal);
  }
}

// A stop finishes what was received: a request still arriving (within its
// time limit) and one complete but queued behind another on a kept
// connection; only then does the process exit.
TEST(FastCgiListener, FinishesEveryRequestItReceivedWhenStopped) {
  Listening l = ListenUnix();
  pid_t pid = StartServer(l);
  int arriving = Connect(l);
  SendAll(arriving, Begin(1) + Record(4, 1, Pair("A", "1")) + Record(4, 1, ""));
  int pipelined = Connect(l);
  SendAll(pipelined, Request(1, Pair("N", "1"), "a", 1) + Request(2, Pair("N", "2"), "b"));
  std::string two = Response(1, "N=1\nbody:a", 3) + Response(2, "N=2\nbody:b", 3);
  EXPECT_EQ(Printable(ReadExactly(pipelined, two.size())), Printable(two));
  kill(pid, SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  int status;
  EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "stopped before the request ended";
  SendAll(arriving, Record(5, 1, "Matricula=123456") + Record(5, 1, ""));
  EXPECT_EQ(Printable(ReadToEnd(arriving)), Printable(Response(1, "A=1\nbody:Matricula=123456", 3)));
  EXPECT_EQ(ReadToEnd(pipelined), "");
  close(arriving);
  close(pipelined);
  EXPECT_EQ(ExitStatus(pid), 3);
}

TEST(FastCgiListener, StopsWhileAKeptConnectionIsIdle) {
  Listening l = ListenUnix();
  pid_t pid = StartServer(l);
  int fd = Connect(l);
  SendAll(fd, Request(1, "", "", 1));
  std::string expected = Response(1, "body:", 3);
  EXPECT_EQ(Printable(ReadExactly(fd, expected.size())), Printable(expected));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  kill(pid, SIGTERM);
  EXPECT_EQ(ExitStatus(pid), 1);
  EXPECT_EQ(ReadToEnd(fd), "");  // closed, nothing more
  close(fd);
}

TEST(FastCgiListener, KeepsATcpConnectionAcrossRequests) {
  Listening l = ListenTcp();
  pid_t pid = StartServer(l);
  int fd = Connect(l);
  SendAll(fd, Request(1, Pair("N", "1"), "a", 1));
  std::string first = Response(1, "N=1\nbody:a", 3);
  EXPECT_EQ(Printable(ReadExactly(fd, first.size())), Printable(first));
  SendAll(fd, Request(1, Pair("N", "2"), "b"));
  EXPECT_EQ(Printable(ReadToEnd(fd)), Printable(Response(1, "N=2\nbody:b", 3)));
  close(fd);
  kill(pid, SIGTERM);
  EXPECT_EQ(ExitStatus(pid), 2);
}

TEST(FastCgiListener, AClientThatGoesAwayMidResponseLeavesNothingForTheNext) {
  Listening l = ListenUnix();
  // Far more than the socket buffers hold, written while nobody reads.
  pid_t pid = StartServer(l, [](fastcgi::Request& r) {
    if (r.Param("BIG")) {
      std::string page(1024 * 1024, 'p');
      for (int i = 0; i < 16; ++i) {
        r.Write(page);
        r.Flush();
      }
    }
    Echo(r);
  });
  for (int i = 0; i < 3; ++i) {
    int fd = Connect(l);
    SendAll(fd, Begin(1) + Record(4, 1, Pair("BIG", "1") + Pair("CONTENT_LENGTH", "9")) +
                    Record(4, 1, "") + Record(5, 1, "half a bo"));
    std::string head = ReadExactly(fd, 100);
    EXPECT_EQ(head.size(), 100u);
    close(fd);  // gone in the middle of the response, the body unfinished
  }
  EXPECT_EQ(Printable(Ask(l, Request(2, Pair("N", "1"), "z"))), Printable(Response(2, "N=1\nbody:z", 3)));
  kill(pid, SIGTERM);
  EXPECT_EQ(ExitStatus(pid), 4);
}

TEST(FastCgiListener, TellsAListeningSocketOnStandardInputFromAnythingElse) {
  pid_t pid = fork();
  if (pid == 0) {
    int bits = 0, pair[2], pipe_fds[2];
    auto check = [&](int fd, int bit) {
      dup2(fd, STDIN_FILENO);
      if (fastcgi::StandardInputIsListeningSocket()) bits |= bit;
    };
    check(ListenUnix().fd, 1);
    check(ListenTcp().fd, 2);
    socketpair(AF_UNIX, SOCK_STREAM, 0, pair);
    check(pair[0], 4);
    if (pipe(pipe_fds) == 0) check(pipe_fds[0], 8);
    check(open("/dev/null", O_RDONLY), 16);
    int unbound = socket(AF_INET, SOCK_STREAM, 0);
    check(unbound, 32);
    _exit(bits);
  }
  EXPECT_EQ(ExitStatus(pid), 1 | 2);
}

}  // namespace
