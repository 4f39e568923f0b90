#include "support/postgres_server.h"

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

#include "support/pages.h"

namespace {

// Debian installs the server's programs outside PATH, one folder per major
// version; the newest wins.
std::string ServerBinDir() {
  std::string best;
  int best_version = 0;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/postgresql", ignored)) {
    std::string bin = entry.path().string() + "/bin";
    int version = std::atoi(entry.path().filename().c_str());
    if (version > best_version && access((bin + "/initdb").c_str(), X_OK) == 0)
      best = bin, best_version = version;
  }
  return best;
}

void GiveToNobody(const std::string& path) {
  if (geteuid() != 0) return;
  passwd* nobody = getpwnam("nobody");
  if (!nobody || chown(path.c_str(), nobody->pw_uid, nobody->pw_gid) != 0)
    throw std::runtime_error("cannot give " + path + " to nobody");
}

bool Accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

}  // namespace

// A port the kernel never hands out as a connection's own: the ephemeral
// range (port 0's pick) is also where every client of a loaded machine gets
// its source ports, so a server started there may find its port taken.
int FreePort() {
  int from = 10000, to = 32768;
  if (FILE* range = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    int low = 0, high = 0;
    if (std::fscanf(range, "%d %d", &low, &high) == 2 && low > 11000) to = low;
    std::fclose(range);
  }
  static std::mt19937 pick(static_cast<unsigned>(getpid()) ^ static_cast<unsigned>(time(nullptr)));
  for (int attempt = 0;; ++attempt) {
    int port = from + static_cast<int>(pick() % static_cast<unsigned>(to - from));
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool free = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    if (free || attempt >= 100) return port;
  }
}

pid_t Spawn(const std::vector<std::string>& argv, const std::string& log, bool end_with_us) {
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid != 0) return pid;
  int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  dup2(fd, 1);
  dup2(fd, 2);
  close(fd);
  if (geteuid() == 0) {
    passwd* nobody = getpwnam("nobody");
    if (!nobody || setgroups(0, nullptr) != 0 || setgid(nobody->pw_gid) != 0 ||
        setuid(nobody->pw_uid) != 0)
      _exit(126);
  }
  // After the change of user, which would clear it.
  if (end_with_us && (prctl(PR_SET_PDEATHSIG, SIGQUIT) != 0 || getppid() != parent)) _exit(126);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execv(args[0], args.data());
  _exit(127);
}

int Wait(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Shell(const std::string& command, int expected_status) {
  TempDir dir;
  int status = std::system((command + " >" + dir.File("out") + " 2>&1").c_str());
  std::string out = ReadFileBytes(dir.File("out"));
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  EXPECT_EQ(code, expected_status) << command << "\n" << out;
  return out;
}

std::string Quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

void PostgresServer::Prepare() {
  bin_ = ServerBinDir();
  if (bin_.empty()) throw std::runtime_error("no PostgreSQL server: run scripts/install-deps");
  GiveToNobody(dir_.path());
  socket_dir_ = dir_.File("sock");
  Run({"/bin/mkdir", "-m", "0700", socket_dir_});
}

PostgresServer::PostgresServer() {
  Prepare();
  Run({bin_ + "/initdb", "-D", dir_.File("data"), "-U", "postgres", "-E", "UTF8", "--locale=C",
       "--auth-local=trust", "--auth-host=scram-sha-256", "--no-sync", "--no-instructions"});
  Start(false);
  Psql("postgres", "CREATE DATABASE ssc");
  Import(FixturePath("ssc-sample.sql"));
  Psql("ssc", std::string("ALTER ROLE quilmaro_reader PASSWORD '") + kReaderSecret + "'");
}

std::unique_ptr<PostgresServer> PostgresServer::StandbyOf(const PostgresServer& primary) {
  std::unique_ptr<PostgresServer> standby(new PostgresServer(Standby{}));
  standby->Prepare();
  standby->Run({standby->bin_ + "/pg_basebackup", "-h", primary.socket_dir_, "-p",
                std::to_string(primary.port_), "-U", "postgres", "-D", standby->dir_.File("data"),
                "-R", "-X", "stream", "-c", "fast", "--no-sync"});
  standby->Start(false);
  return standby;
}

PostgresServer::~PostgresServer() {
  if (pid_ > 0) {
    kill(pid_, SIGQUIT);
    Wait(pid_);
  }
}

std::string PostgresServer::SocketUri(const std::string& db) const {
  return "postgresql://quilmaro_reader@/" + db + "?host=" + socket_dir_ +
         "&port=" + std::to_string(port_);
}

std::string PostgresServer::TcpUri(const std::string& db, const std::string& password) const {
  return "postgresql://quilmaro_reader:" + password + "@127.0.0.1:" + std::to_string(port_) + "/" +
         db;
}

std::string PostgresServer::OwnerUri(const std::string& db) const {
  return "postgresql://postgres@/" + db + "?host=" + socket_dir_ + "&port=" + std::to_string(port_);
}

std::string PostgresServer::Psql(const std::string& db, const std::string& sql, int status,
                                 const std::string& user) const {
  return Shell(bin_ + "/psql -X -q -At -v ON_ERROR_STOP=1 -h " + socket_dir_ + " -p " +
                   std::to_string(port_) + " -U " + user + " -d " + db + " -c " + Quoted(sql),
               status);
}

void PostgresServer::Import(const std::string& script) const {
  Shell(QuilmaroImport() + " " + script + " " + Quoted(OwnerUri("ssc")));
}

void PostgresServer::StopImmediately() {
  Run({bin_ + "/pg_ctl", "-D", dir_.File("data"), "-m", "immediate", "-w", "stop"});
  Wait(pid_);
  pid_ = -1;
}

void PostgresServer::Restart() { Start(true); }

void PostgresServer::Run(const std::vector<std::string>& argv) {
  if (Wait(Spawn(argv, dir_.File("setup.log"), false)) != 0)
    throw std::runtime_error(argv[0] + " failed: " + ReadFileBytes(dir_.File("setup.log")));
}

// The server is ready when its pid file says so (as pg_ctl -w reads it).
// A port taken meanwhile by someone else: another try on another.
void PostgresServer::Start(bool same_port) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (!same_port) port_ = FreePort();
    pid_ = Spawn({bin_ + "/postgres", "-D", dir_.File("data"), "-k", socket_dir_, "-p",
                  std::to_string(port_), "-c", "listen_addresses=127.0.0.1", "-c", "fsync=off",
                  "-c", "full_page_writes=off", "-c", "synchronous_commit=off", "-c",
                  "shared_buffers=16MB", "-c", "max_connections=60"},
                 dir_.File("server.log"), true);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::ifstream pid_file(dir_.File("data/postmaster.pid"));
      std::string line;
      for (int i = 0; i < 8 && std::getline(pid_file, line); ++i) {
      }
      if (line.rfind("ready", 0) == 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (pid_ > 0) break;
  }
  throw std::runtime_error("the server did not start: " + ReadFileBytes(dir_.File("server.log")));
}

PgBouncer::PgBouncer(const PostgresServer& server, int pool_size) {
  GiveToNobody(dir_.path());
  WriteFile(dir_.File("users.txt"), "\"quilmaro_reader\" \"\"\n");
  for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
    port_ = FreePort();
    WriteFile(dir_.File("pgbouncer.ini"),
              "[databases]\n"
              "ssc = host=" + server.socket_dir() + " port=" + std::to_string(server.port()) +
                  " dbname=ssc\n"
                  "[pgbouncer]\n"
                  "listen_addr = 127.0.0.1\n"
                  "listen_port = " + std::to_string(port_) + "\n"
                  "unix_socket_dir =\n"
                  "auth_type = trust\n"
                  "auth_file = " + dir_.File("users.txt") + "\n"
                  "pool_mode = transaction\n"
                  "default_pool_size = " + std::to_string(pool_size) + "\n"
                  "max_client_conn = 500\n"
                  "logfile = " + dir_.File("pgbouncer.log") + "\n"
                  "log_connections = 0\n"
                  "log_disconnections = 0\n");
    pid_ = Spawn({"/usr/sbin/pgbouncer", dir_.File("pgbouncer.ini")}, dir_.File("out.log"), true);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!Accepts(port_)) {
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_ || std::chrono::steady_clock::now() > deadline) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  if (pid_ < 0)
    throw std::runtime_error("PgBouncer did not start: " + ReadFileBytes(dir_.File("out.log")) +
                             ReadFileBytes(dir_.File("pgbouncer.log")));
}

PgBouncer::~PgBouncer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    Wait(pid_);
  }
}

std::string PgBouncer::Uri() const {
  return "postgresql://quilmaro_reader@127.0.0.1:" + std::to_string(port_) + "/ssc";
}
