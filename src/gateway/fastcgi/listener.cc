#include "gateway/fastcgi/listener.h"

#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <ctime>
#include <iterator>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace fastcgi {

namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGUSR1, SIGINT};

volatile sig_atomic_t stop_requested = 0;
// Set while the process blocks for a connection or for the next request of a
// kept connection; a stop signal then jumps out of the wait. A flag checked
// before the blocking call would miss a signal that comes just after it.
volatile sig_atomic_t waiting = 0;
sigjmp_buf wait_jump;

void OnStopSignal(int) {
  stop_requested = 1;
  if (waiting) {
    waiting = 0;
    siglongjmp(wait_jump, 1);
  }
}

// The next connection, or -1 to stop (errno tells an accept that failed).
int WaitForConnection(int listen_fd) {
  if (sigsetjmp(wait_jump, 1) != 0) return -1;
  waiting = 1;
  if (stop_requested) {
    waiting = 0;
    return -1;
  }
  int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  waiting = 0;
  return fd;
}

// Whether a kept connection brings another request (false at its end, and
// on a stop signal).
bool WaitForInput(int fd) {
  if (sigsetjmp(wait_jump, 1) != 0) return false;
  waiting = 1;
  ssize_t n;
  do {
    if (stop_requested) {
      waiting = 0;
      return false;
    }
    char byte;
    n = recv(fd, &byte, 1, MSG_PEEK);
  } while (n < 0 && errno == EINTR);
  waiting = 0;
  return n > 0;
}

bool IsTcp(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return false;
  return address.ss_family == AF_INET || address.ss_family == AF_INET6;
}

}  // namespace

bool StandardInputIsListeningSocket() {
  int listening = 0;
  socklen_t length = sizeof listening;
  return getsockopt(STDIN_FILENO, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 &&
         listening != 0;
}

uint64_t ServeConnection(Connection& connection, const RequestHandler& handler) {
  uint64_t served = 0;
  while (connection.open() && !stop_requested) {
    // The first request of a connection is on its way; between requests the
    // server may keep it idle for long.
    if (served > 0 && !connection.HasBufferedInput() && !WaitForInput(connection.fd())) break;
    Request* request = connection.NextRequest();
    if (!request) break;
    handler(*request);
    if (!request->ended()) request->End(0);
    ++served;
  }
  connection.Close();
  return served;
}

uint64_t ServeFastCgi(int listen_fd, const RequestHandler& handler, unsigned idle_seconds) {
  stop_requested = 0;
  struct sigaction stop{}, former[std::size(kStopSignals)];
  stop.sa_handler = OnStopSignal;
  sigemptyset(&stop.sa_mask);
  for (int signal : kStopSignals) sigaddset(&stop.sa_mask, signal);
  stop.sa_flags = 0;  // no SA_RESTART: a wait ends, a request's reads retry
  for (size_t i = 0; i < std::size(kStopSignals); ++i)
    sigaction(kStopSignals[i], &stop, &former[i]);

  // Small records of one response go out at once on TCP too.
  bool tcp = IsTcp(listen_fd);
  Connection connection;
  uint64_t served = 0;
  while (!stop_requested) {
    int fd = WaitForConnection(listen_fd);
    if (fd < 0) {
      if (stop_requested) break;
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN || errno == EPROTO) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors or memory for now: the next try may succeed.
        timespec pause = {0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
        continue;
      }
      break;  // not a listening socket
    }
    if (tcp) {
      int on = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    if (idle_seconds > 0) {
      timeval limit = {static_cast<time_t>(idle_seconds), 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    connection.Adopt(fd);
    served += ServeConnection(connection, handler);
  }

  for (size_t i = 0; i < std::size(kStopSignals); ++i)
    sigaction(kStopSignals[i], &former[i], nullptr);
  return served;
}

}  // namespace fastcgi
