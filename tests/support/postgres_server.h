// Real PostgreSQL servers for the tests, each in a temporary directory (as
// nobody when the tests run as root), and a PgBouncer in front of one: all
// on private sockets and free ports of 127.0.0.1, dying with the test.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "support/run_cgi.h"

inline constexpr const char* kReaderSecret = "Zq7-secret-pw";

int FreePort();
// Runs a program, as nobody when we are root (the servers refuse root), its
// output going to log. With end_with_us, the child is sent SIGQUIT (a
// server's immediate shutdown) should this process die first.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& log, bool end_with_us);
int Wait(pid_t pid);
// Its output, and an exit status of expected_status or a failed expectation.
std::string Shell(const std::string& command, int expected_status = 0);
// The text as one word of the shell.
std::string Quoted(const std::string& text);

// One server: initdb'ed, started on a private socket directory and a free
// port of 127.0.0.1, its database "ssc" loaded by quilmaro-import with the
// sample data, the reader role given kReaderSecret as password. Local
// (socket) connections are trusted, TCP ones need the password; the local
// socket also lets a replica copy it.
class PostgresServer {
 public:
  PostgresServer();
  ~PostgresServer();
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  // A streaming hot standby of primary: copied by pg_basebackup -R and
  // started on a port of its own.
  static std::unique_ptr<PostgresServer> StandbyOf(const PostgresServer& primary);

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::string& socket_dir() const { return socket_dir_; }

  // The reader over the private socket (trusted, so no password), and over
  // TCP with its password.
  std::string SocketUri(const std::string& db = "ssc") const;
  std::string TcpUri(const std::string& db = "ssc", const std::string& password = kReaderSecret) const;
  std::string OwnerUri(const std::string& db) const;
  std::string TcpHost() const { return "127.0.0.1:" + std::to_string(port_); }

  // psql as the superuser over the socket: its output (unaligned, tuples
  // only), and the exit status expected.
  std::string Psql(const std::string& db, const std::string& sql, int status = 0,
                   const std::string& user = "postgres") const;
  // What the server has logged.
  std::string Log() const { return ReadFileBytes(dir_.File("server.log")); }
  // Loads the SQL script into "ssc" with quilmaro-import, as an office does.
  void Import(const std::string& script) const;

  // pg_ctl stop -m immediate: the server and its sessions end at once.
  void StopImmediately();
  // Starts it again on the same port.
  void Restart();

 private:
  struct Standby {};
  explicit PostgresServer(Standby) {}
  void Prepare();
  void Run(const std::vector<std::string>& argv);
  void Start(bool same_port);

  TempDir dir_;
  std::string bin_, socket_dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// PgBouncer (Debian's), in transaction pooling mode with a few server
// connections, in front of a server's database "ssc"; the reader logs in
// to it without a password over TCP. Stock settings otherwise: it refuses
// any start-up parameter it does not know.
class PgBouncer {
 public:
  explicit PgBouncer(const PostgresServer& server, int pool_size = 3);
  ~PgBouncer();
  std::string Uri() const;
  pid_t pid() const { return pid_; }

 private:
  TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};
