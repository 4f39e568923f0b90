#include "support/fastcgi_client.h"

#include <cerrno>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/fastcgi_stream.h"

namespace {

sockaddr_un Address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  return addr;
}

}  // namespace

FastCgiProcess::FastCgiProcess(const std::string& workdir,
                               const std::map<std::string, std::string>& env,
                               const std::string& program_path) {
  socket_path_ = dir_.File("fcgi.sock");
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr = Address(socket_path_);
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener, 64) != 0)
    throw std::runtime_error("cannot listen on " + socket_path_);
  std::string program = program_path.empty() ? QuilmaroExe() : program_path;
  std::vector<std::string> texts;
  for (const auto& [k, v] : env) texts.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& t : texts) envp.push_back(t.data());
  envp.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(listener, 0);  // dup2 clears close-on-exec
    int err = open(dir_.File("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err >= 0) dup2(err, 2);
    if (chdir(workdir.c_str()) != 0) _exit(126);
    char* argv[] = {program.data(), nullptr};
    execve(program.c_str(), argv, envp.data());
    _exit(127);
  }
  close(listener);
}

FastCgiProcess::~FastCgiProcess() {
  // A process that does not stop (a fault under test) fails the test, not
  // the run.
  if (pid_ > 0) StopWithin(40);
}

int FastCgiProcess::Connect(bool wait) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (wait ? 0 : SOCK_NONBLOCK), 0);
  sockaddr_un addr = Address(socket_path_);
  // Without waiting, a full backlog is tried again for up to a second.
  for (int tries = 0; connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0; ++tries) {
    if (wait || errno != EAGAIN || tries == 200) {
      close(fd);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return fd;
}

bool FastCgiProcess::Running() {
  if (pid_ <= 0) return false;
  int status;
  return waitpid(pid_, &status, WNOHANG) == 0;
}

int FastCgiProcess::ExitStatus(double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  do {
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;  // reaped: the destructor has nothing to stop
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } while (std::chrono::steady_clock::now() < deadline);
  return -1;
}

std::string FastCgiProcess::Stderr() const { return ReadFileBytes(dir_.File("stderr")); }

void SendAll(int fd, const std::string& bytes) {
  for (size_t at = 0; at < bytes.size();) {
    ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    at += static_cast<size_t>(n);
  }
}

std::map<std::string, std::string> ReportPost() {
  return {{"REQUEST_METHOD", "POST"},
          {"SCRIPT_NAME", "/cgi-bin/quilmaro/quilmaro.exe"},
          {"CONTENT_TYPE", "application/x-www-form-urlencoded"},
          {"CONTENT_LENGTH", "16"}};
}

std::string CgiReportPage(const std::map<std::string, std::string>& deployment,
                          const std::string& workdir) {
  CgiRequest cgi{deployment, {"Matricula=123456"}, workdir};
  for (const auto& [k, v] : ReportPost()) cgi.env[k] = v;
  return RunCgi(cgi).out;
}

std::string FastCgiRequestBytes(const std::map<std::string, std::string>& params,
                                const std::string& body, bool body_ends, uint16_t id,
                                uint8_t flags) {
  using namespace fcgi_stream;
  std::string pairs;
  for (const auto& [k, v] : params) pairs += Pair(k, v);
  return Begin(id, 1, flags) + Stream(4, id, pairs) + Record(4, id, "") + Stream(5, id, body) +
         (body_ends ? Record(5, id, "") : "");
}

FastCgiAnswer ParseFastCgiAnswer(const std::string& received, int* requests) {
  FastCgiAnswer answer;
  if (requests) *requests = 0;
  for (size_t at = 0; at + 8 <= received.size();) {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(received[at + i]); };
    uint8_t type = byte(1);
    size_t length = byte(4) << 8 | byte(5), padding = byte(6);
    if (at + 8 + length + padding > received.size()) break;
    std::string content = received.substr(at + 8, length);
    if (type == 6) answer.out += content;
    if (type == 6 && length > 0) ++answer.stdout_records;
    if (type == 3 && length >= 4) {
      answer.app_status = static_cast<int32_t>(static_cast<uint32_t>(byte(8)) << 24 |
                                               byte(9) << 16 | byte(10) << 8 | byte(11));
      if (requests) ++*requests;
    }
    at += 8 + length + padding;
  }
  return answer;
}

std::string ReadUntilClosed(int fd, double seconds, bool* closed) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::string received;
  if (closed) *closed = false;
  for (;;) {
    double left = std::chrono::duration<double>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0) continue;
    char buffer[65536];
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;  // a signal for another thread of the test
    if (n <= 0) {
      if (closed) *closed = true;
      break;
    }
    received.append(buffer, static_cast<size_t>(n));
  }
  return received;
}

int FastCgiProcess::StopWithin(double seconds) {
  kill(pid_, SIGTERM);
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  int status = 0;
  while (std::chrono::steady_clock::now() < end) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, &status, 0);
  pid_ = -1;
  return -1;
}

FastCgiAnswer FastCgiProcess::Ask(const std::map<std::string, std::string>& params,
                                  const std::string& body, bool body_ends) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr = Address(socket_path_);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    throw std::runtime_error("cannot connect to " + socket_path_);
  }
  std::string sent = FastCgiRequestBytes(params, body, body_ends);
  signal(SIGPIPE, SIG_IGN);
  for (size_t done = 0; done < sent.size();) {
    ssize_t n = write(fd, sent.data() + done, sent.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // A process that never answers fails the request rather than the test run.
  std::string received = ReadUntilClosed(fd, 10);
  close(fd);
  return ParseFastCgiAnswer(received);
}
