// The PostgreSQL backend against a real server that each test starts in a
// temporary directory (as nobody when the tests run as root), loaded with
// the sample data by quilmaro-import: the reports must be those of the
// SQLite database, to the byte; failures must say what went wrong and never
// show a password.
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "platform/codepage.h"
#include "storage/sqlite/collation.h"
#include "platform/failure.h"
#include "storage/backends.h"
#include "storage/postgres/postgres_engine.h"
#include "support/golden_pages.h"
#include "support/pages.h"
#include "support/run_cgi.h"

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

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t size = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
  close(fd);
  return ntohs(addr.sin_port);
}

// A port where a connection is accepted by the kernel and then nothing
// answers, as with a host that hangs.
class SilentPort {
 public:
  SilentPort() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 8);
    socklen_t size = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &size);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentPort() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// Runs a program, as nobody when we are root (the server refuses root),
// its output going to log. With end_with_us, the child is sent SIGQUIT (the
// server's immediate shutdown) should this process die first.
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

// Its output, and an exit status of 0 or a failed expectation.
std::string Shell(const std::string& command, int expected_status = 0) {
  TempDir dir;
  int status = std::system((command + " >" + dir.File("out") + " 2>&1").c_str());
  std::string out = ReadFileBytes(dir.File("out"));
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  EXPECT_EQ(code, expected_status) << command << "\n" << out;
  return out;
}

// The text as one word of the shell.
std::string Quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

constexpr const char* kSecret = "Zq7-secret-pw";

// One server: initdb'ed, started on a private socket directory and a free
// port of 127.0.0.1, its database "ssc" loaded by quilmaro-import with the
// sample data, the reader role given kSecret as password. Local (socket)
// connections are trusted, TCP ones need the password.
class PostgresServer {
 public:
  PostgresServer() {
    bin_ = ServerBinDir();
    if (bin_.empty()) throw std::runtime_error("no PostgreSQL server: run scripts/install-deps");
    if (geteuid() == 0) {
      passwd* nobody = getpwnam("nobody");
      if (!nobody || chown(dir_.path().c_str(), nobody->pw_uid, nobody->pw_gid) != 0)
        throw std::runtime_error("cannot give the server's directory to nobody");
    }
    socket_dir_ = dir_.File("sock");
    Run({bin_ + "/initdb", "-D", dir_.File("data"), "-U", "postgres", "-E", "UTF8", "--locale=C",
         "--auth-local=trust", "--auth-host=scram-sha-256", "--no-sync", "--no-instructions"});
    Run({"/bin/mkdir", "-m", "0700", socket_dir_});
    Start();
    Psql("postgres", "CREATE DATABASE ssc");
    Shell(QuilmaroImport() + " " + FixturePath("ssc-sample.sql") + " " + Quoted(OwnerUri("ssc")));
    Psql("ssc", std::string("ALTER ROLE quilmaro_reader PASSWORD '") + kSecret + "'");
  }

  ~PostgresServer() {
    if (pid_ > 0) {
      kill(pid_, SIGQUIT);
      Wait(pid_);
    }
  }

  int port() const { return port_; }

  // The reader over the private socket (trusted, so no password), and over
  // TCP with its password.
  std::string SocketUri(const std::string& db = "ssc") const {
    return "postgresql://quilmaro_reader@/" + db + "?host=" + socket_dir_ +
           "&port=" + std::to_string(port_);
  }
  std::string TcpUri(const std::string& db = "ssc", const std::string& password = kSecret) const {
    return "postgresql://quilmaro_reader:" + password + "@127.0.0.1:" + std::to_string(port_) +
           "/" + db;
  }
  std::string OwnerUri(const std::string& db) const {
    return "postgresql://postgres@/" + db + "?host=" + socket_dir_ +
           "&port=" + std::to_string(port_);
  }

  // psql as the superuser over the socket: its output (unaligned, tuples
  // only), and the exit status expected.
  std::string Psql(const std::string& db, const std::string& sql, int status = 0,
                   const std::string& user = "postgres") const {
    return Shell(bin_ + "/psql -X -q -At -v ON_ERROR_STOP=1 -h " + socket_dir_ + " -p " +
                     std::to_string(port_) + " -U " + user + " -d " + db + " -c " + Quoted(sql),
                 status);
  }

 private:
  void Run(const std::vector<std::string>& argv) {
    if (Wait(Spawn(argv, dir_.File("setup.log"), false)) != 0)
      throw std::runtime_error(argv[0] + " failed: " + ReadFileBytes(dir_.File("setup.log")));
  }

  // The server is ready when its pid file says so (as pg_ctl -w reads it).
  // A port taken meanwhile by someone else: another try on another.
  void Start() {
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = FreePort();
      pid_ = Spawn({bin_ + "/postgres", "-D", dir_.File("data"), "-k", socket_dir_, "-p",
                    std::to_string(port_), "-c", "listen_addresses=127.0.0.1", "-c", "fsync=off",
                    "-c", "full_page_writes=off", "-c", "synchronous_commit=off", "-c",
                    "shared_buffers=16MB", "-c", "max_connections=40"},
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

  TempDir dir_;
  std::string bin_, socket_dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

CgiResult Post(const std::string& db, const std::string& id) {
  static Site site;
  return PostStudentId(site, id, db);
}

TEST(Postgres, EveryReportIsTheSqliteReport) {
  PostgresServer server;
  std::vector<std::string> ids = SampleStudentIds();
  ASSERT_GT(ids.size(), 200u);
  int with_rows = 0;
  for (const std::string& id : ids) {
    CgiResult sqlite = Post(SampleDatabase(), id);
    CgiResult postgres = Post(server.TcpUri(), id);
    EXPECT_EQ(WithSspRowsSorted(postgres.out), WithSspRowsSorted(sqlite.out)) << id;
    EXPECT_EQ(postgres.exit_status, sqlite.exit_status) << id;
    with_rows += postgres.out.find(" horas en ") != std::string::npos;
  }
  EXPECT_GT(with_rows, 150);  // not a page of errors on both sides
  // The socket gives the same as TCP.
  EXPECT_EQ(Post(server.SocketUri(), "123456").out, Post(server.TcpUri(), "123456").out);
}

// The kept pages of the sample, as CGI to a pipe and to a file and through
// a FastCGI process that keeps its connection; the SSP rows compare as a
// set, since the server picks their order.
TEST(Postgres, ServesTheKeptPagesOfTheSample) {
  PostgresServer server;
  ExpectGoldenPages(SampleGoldenCases(), server.TcpUri(), SspOrder::kAny);
}

// The order of the SSC rows is the institution name's collation; names that
// differ only in case, accents, blanks or digits sort as on SQLite, equal
// names by their bytes.
TEST(Postgres, TheInstitutionCollationIsTheSqliteOne) {
  PostgresServer server;
  std::vector<std::string> names = {
      "Banco", "Ángeles", "asilo", "banco", "Éxito", "Zapata", "ángeles", "Museo", "Ñandú",
      "Nube", "Centro", "centro", "CENTRO", "Centró", "Céntro", "Centro de Salud",
      "Centro de salud", "Centro de Salud Comunitario Norte", "Centro de Salud Comunitario Sur",
      "Hospital 2", "Hospital 10", "Hospital A", "Pena", "Peña", "Pèna", "Pêna", "Pëna",
      "Cruz Roja Mexicana, Delegación Centro", "Cruz Roja Mexicana Delegación Centro",
      "Cruz Roja Mexicana. Delegación", "Escuela (Norte)", "Casa Hogar", "Casa Hogar San Vicente",
      "DIF Municipal", "Dif Municipal", "DIF municipal"};
  std::string sql = "SELECT s FROM (VALUES ";
  for (size_t i = 0; i < names.size(); ++i) sql += (i ? ",('" : "('") + names[i] + "')";
  sql += ") v(s) ORDER BY s COLLATE access_general";
  // Through the engine, and the fixture's names through the server alone.
  std::unique_ptr<DbEngine> engine = NewEngine();
  std::unique_ptr<Database> db = engine->OpenDatabase(server.SocketUri());
  std::unique_ptr<RowSet> rs;
  try {
    rs = db->Query(Cp(sql));
  } catch (const Failure& f) {
    FAIL() << f.code() << " " << f.description();
  }
  std::vector<std::string> sorted_by_server;
  for (; !rs->AtEnd(); rs->Next())
    sorted_by_server.push_back(std::get<std::string>(rs->Field("s")));
  std::vector<std::string> expected;
  for (const std::string& name : names) expected.push_back(Cp(name));
  std::sort(expected.begin(), expected.end(), [](const std::string& a, const std::string& b) {
    return CompareGeneral(Utf8FromCp1252(a), Utf8FromCp1252(b)) < 0;
  });
  EXPECT_EQ(sorted_by_server, expected);

  for (const char* table : {"institucion", "institucion_academica"}) {
    std::string listed =
        server.Psql("ssc", std::string("SELECT nombre_institucion FROM ") + table +
                               " WHERE nombre_institucion IS NOT NULL ORDER BY nombre_institucion");
    std::vector<std::string> fixture;
    std::istringstream lines(listed);
    for (std::string line; std::getline(lines, line);) fixture.push_back(line);
    ASSERT_GT(fixture.size(), 10u);
    EXPECT_TRUE(std::is_sorted(
        fixture.begin(), fixture.end(),
        [](const std::string& a, const std::string& b) { return CompareGeneral(a, b) < 0; }))
        << listed;
  }
}

// Values as the other backends give them, and the row set's positions.
TEST(Postgres, ValuesAndRowSetsAreThoseOfTheOtherBackends) {
  PostgresServer server;
  std::unique_ptr<DbEngine> engine = NewEngine();
  std::unique_ptr<Database> db = engine->OpenDatabase(server.SocketUri());
  std::unique_ptr<RowSet> rs = db->Query(
      Cp("SELECT NULL::integer AS n, 7::int2 AS a, 8 AS b, 9::int8 AS c, 12::numeric AS d, "
         "12.5::numeric AS e, 2.25::float8 AS f, true AS g, false AS h, 'Peña €'::text AS i, "
         "'ok'::varchar AS \"Mixed\""));
  EXPECT_EQ(rs->RowsReached(), 1);
  EXPECT_TRUE(IsNull(rs->Field("n")));
  EXPECT_EQ(rs->Field("a"), Value(int64_t{7}));
  EXPECT_EQ(rs->Field("B"), Value(int64_t{8}));  // names without regard to case
  EXPECT_EQ(rs->Field("c"), Value(int64_t{9}));
  EXPECT_EQ(rs->Field("d"), Value(int64_t{12}));
  EXPECT_EQ(rs->Field("e"), Value(12.5));
  EXPECT_EQ(rs->Field("f"), Value(2.25));
  EXPECT_EQ(rs->Field("g"), Value(true));
  EXPECT_EQ(rs->Field("h"), Value(false));
  EXPECT_EQ(rs->Field("i"), Value(Cp("Peña €")));
  EXPECT_EQ(rs->Field("mixed"), Value(std::string("ok")));
  try {
    rs->Field("missing");
    ADD_FAILURE() << "no failure for a missing column";
  } catch (const Failure& f) {
    EXPECT_EQ(f.code(), kItemNotFoundCode);
  }
  rs->Next();
  EXPECT_TRUE(rs->AtEnd());
  EXPECT_THROW(rs->Field("a"), Failure);
  rs->Close();

  rs = db->Query("SELECT 1 AS x FROM generate_series(1, 3)");
  EXPECT_EQ(rs->RowsReached(), 1);  // rows reached so far
  rs->Next();
  EXPECT_EQ(rs->RowsReached(), 2);
  rs->Close();
  rs = db->Query("SELECT 1 AS x WHERE false");
  EXPECT_EQ(rs->RowsReached(), 0);
  EXPECT_TRUE(rs->AtEnd());
  rs->Close();

  // Nulls come first, as on the other backends (and last when descending);
  // an order that says otherwise, or is more than columns, is kept.
  struct Order {
    const char* order_by;
    const char* rows;
  } orders[] = {
      {"ORDER BY s", "null a b"},
      {"ORDER BY s ", "null a b"},
      {"order by v.s asc, t", "null a b"},
      {"ORDER BY s DESC", "b a null"},
      {"ORDER BY t, s", "null a b"},
      {"ORDER BY s NULLS LAST", "a b null"},
      {"ORDER BY coalesce(s, 'c')", "a b null"},
  };
  for (const Order& o : orders) {
    rs = db->Query(
        std::string("SELECT s FROM (VALUES ('b', 1), (NULL, 1), ('a', 1)) v(s, t) ") + o.order_by);
    std::string rows;
    for (; !rs->AtEnd(); rs->Next()) {
      Value v = rs->Field("s");
      if (!rows.empty()) rows += ' ';
      rows += IsNull(v) ? std::string("null") : ValueText(v);
    }
    EXPECT_EQ(rows, o.rows) << o.order_by;
    rs->Close();
  }
  db->Close();

  // The session is read-only and its statements short, whatever the URI
  // asks; the URI may lengthen the timeout.
  struct Case {
    std::string uri_tail;
    std::string timeout;
  } cases[] = {
      {"", "5s"},
      {"&options=-c%20statement_timeout%3D7000%20-c%20default_transaction_read_only%3Doff", "7s"},
  };
  for (const Case& c : cases) {
    db = engine->OpenDatabase(server.SocketUri() + c.uri_tail);
    rs = db->Query(
        "SELECT current_setting('default_transaction_read_only') AS ro, "
        "current_setting('statement_timeout') AS st, current_setting('client_encoding') AS ce");
    EXPECT_EQ(rs->Field("ro"), Value(std::string("on"))) << c.uri_tail;
    EXPECT_EQ(rs->Field("st"), Value(c.timeout)) << c.uri_tail;
    EXPECT_EQ(rs->Field("ce"), Value(std::string("UTF8"))) << c.uri_tail;
    rs->Close();
    db->Close();
  }
  // A statement past its time is cut short with the server's reason.
  db = engine->OpenDatabase(server.SocketUri() + "&options=-c%20statement_timeout%3D50");
  try {
    db->Query("SELECT pg_sleep(2)");
    ADD_FAILURE() << "no timeout";
  } catch (const Failure& f) {
    EXPECT_EQ(f.code(), kPostgresStatementCode);
    EXPECT_EQ(f.description(), "canceling statement due to statement timeout (SQLSTATE 57014)");
  }
}

TEST(Postgres, FailuresShowTheirCauseAndNoSecret) {
  PostgresServer server;
  server.Psql("postgres", "CREATE DATABASE empty");
  std::string port = std::to_string(server.port());
  std::string down = std::to_string(FreePort());
  std::string encoded_secret = "pa%73s%2Fw0rd";  // "pas/w0rd"
  struct Case {
    std::string uri;
    std::string code;
    std::string description;
    std::vector<std::string> secrets;
  } cases[] = {
      {server.TcpUri("empty"),
       "3146",
       "relation \"alumno\" does not exist (SQLSTATE 42P01)",
       {kSecret}},
      {server.TcpUri("ssc", "wrong-Zq7-pw"),
       "3151",
       "Cannot open the student hours database: connection to server at \"127.0.0.1\", port " +
           port + " failed: FATAL: password authentication failed for user \"quilmaro_reader\"",
       {"wrong-Zq7-pw"}},
      {"postgresql://quilmaro_reader:" + encoded_secret + "@127.0.0.1:" + down + "/ssc",
       "3151",
       "Cannot open the student hours database: connection to server at \"127.0.0.1\", port " +
           down +
           " failed: Connection refused Is the server running on that host and accepting "
           "TCP/IP connections?",
       {encoded_secret, "pas/w0rd"}},
      {"postgres://quilmaro_reader@127.0.0.1:" + down + "/ssc?password=" + encoded_secret,
       "3151",
       "Cannot open the student hours database: connection to server at \"127.0.0.1\", port " +
           down +
           " failed: Connection refused Is the server running on that host and accepting "
           "TCP/IP connections?",
       {encoded_secret, "pas/w0rd"}},
      // libpq quotes the part of a URI it cannot read.
      {"postgresql://quilmaro_reader:" + std::string(kSecret) + "@[::1/ssc",
       "3151",
       "Cannot open the student hours database: invalid connection URI: end of string reached "
       "when looking for matching \"...\" in IPv6 host address in URI: \"...\"",
       {kSecret}},
      {"postgresql://quilmaro_reader:" + std::string(kSecret) + "@127.0.0.1/ssc?sslmode=" + kSecret,
       "3151",
       "Cannot open the student hours database: invalid sslmode value: \"***\"",
       {kSecret}},
  };
  for (const Case& c : cases) {
    CgiResult r = Post(c.uri, "123456");
    EXPECT_EQ(r.out, kTopBytes + UnexpectedErrorBlock(c.code, c.description) + kBottomBytes)
        << c.uri;
    EXPECT_EQ(r.exit_status, 1);
    for (const std::string& secret : c.secrets)
      EXPECT_EQ(r.out.find(secret), std::string::npos) << secret;
    EXPECT_EQ(r.out.find(c.uri), std::string::npos);
  }
}

// A password with an unencoded "@", "/" or "?" is read by libpq in pieces,
// which its messages then show as a host name or a port: such a URI is
// refused without any of its text.
TEST(Postgres, AUriWhosePasswordBreaksItsSyntaxIsRefusedWithoutItsText) {
  std::string refused =
      kTopBytes +
      UnexpectedErrorBlock("3151",
                           "Cannot open the student hours database: invalid connection URI: an "
                           "\"@\" that does not end the user part; write \"@\", \"/\" and "
                           "\"?\" in a user name or password as %40, %2F and %3F") +
      kBottomBytes;
  struct Case {
    std::string uri;
    std::vector<std::string> pieces;  // of the password, none of which may show
  } cases[] = {
      {"postgresql://u:Qab7@Kcd9@localhost/db", {"Qab7", "Kcd9"}},
      {"postgresql://u:Rpa7/Lss9@localhost/db", {"Rpa7", "Lss9"}},
      {"postgresql://u:Mpa7?Nss9@localhost:5432/db", {"Mpa7", "Nss9"}},
      {"postgres://u:Tx7@Ux8/Vx9@localhost/db", {"Tx7", "Ux8", "Vx9"}},
  };
  for (const Case& c : cases) {
    CgiResult r = Post(c.uri, "123456");
    EXPECT_EQ(r.out, refused) << c.uri;
    for (const std::string& piece : c.pieces)
      EXPECT_EQ(r.out.find(piece), std::string::npos) << c.uri << " shows " << piece;
  }
}

// A server that stops answering mid-statement (here its backend stopped,
// so that its own statement timeout cannot fire either) holds the request no
// longer than the client's bound on the conversation. The bound is the
// request's: in a process that serves more, the next request gets its own.
TEST(Postgres, AServerThatStopsAnsweringIsLeftAtTheDeadline) {
  PostgresServer server;
  std::unique_ptr<DbEngine> engine = NewEngine();
  engine->BeginRequest();
  std::unique_ptr<Database> db = engine->OpenDatabase(server.SocketUri());
  std::unique_ptr<RowSet> rs = db->Query("SELECT pg_backend_pid() AS pid");
  pid_t backend = static_cast<pid_t>(std::get<int64_t>(rs->Field("pid")));
  rs->Close();
  ASSERT_EQ(kill(backend, SIGSTOP), 0);
  auto start = std::chrono::steady_clock::now();
  try {
    db->Query("SELECT 1 AS x");
    ADD_FAILURE() << "a stopped server answered";
  } catch (const Failure& f) {
    EXPECT_EQ(f.code(), kPostgresStatementCode);
    EXPECT_EQ(f.description(), "The database server did not answer within " +
                                   std::to_string(kConversationSeconds) + " seconds.");
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  kill(backend, SIGCONT);
  EXPECT_LT(seconds, kConversationSeconds + 1.0);
  db->Close();

  // The same request has no time left, even with a server that answers.
  db = engine->OpenDatabase(server.SocketUri());
  EXPECT_THROW(db->Query("SELECT 1 AS x"), Failure);
  db->Close();
  engine->BeginRequest();
  db = engine->OpenDatabase(server.SocketUri());
  try {
    rs = db->Query("SELECT 1 AS x");
    EXPECT_EQ(rs->Field("x"), Value(int64_t{1}));
    rs->Close();
  } catch (const Failure& f) {
    ADD_FAILURE() << "the next request was refused: " << f.description();
  }
  db->Close();
}

// A long-lived process keeps its connection between requests, and makes a
// new one when the server has closed it meanwhile (a restart, an idle
// timeout, an administrator): the next request is served, not refused.
TEST(Postgres, AConnectionTheServerClosedIsMadeAnewForTheNextRequest) {
  PostgresServer server;
  std::unique_ptr<DbEngine> engine = NewEngine();
  auto backend_of_request = [&] {
    engine->BeginRequest();
    std::unique_ptr<Database> db = engine->OpenDatabase(server.SocketUri());
    std::unique_ptr<RowSet> rs = db->Query("SELECT pg_backend_pid() AS pid");
    int64_t pid = std::get<int64_t>(rs->Field("pid"));
    rs->Close();
    db->Close();
    engine->EndRequest();
    return pid;
  };
  int64_t first = backend_of_request();
  EXPECT_EQ(backend_of_request(), first);  // kept
  server.Psql("postgres", "SELECT pg_terminate_backend(" + std::to_string(first) + ")");
  // The server's word that it ended the session reaches the socket first.
  for (int i = 0; i < 200 && kill(static_cast<pid_t>(first), 0) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  int64_t second = 0;
  try {
    second = backend_of_request();
  } catch (const Failure& f) {
    ADD_FAILURE() << "the request after the server closed the connection failed: "
                  << f.description();
  }
  EXPECT_NE(second, first);
  EXPECT_NE(second, 0);
}

TEST(Postgres, TheNextHostServesWhenTheFirstIsDownOrSilent) {
  PostgresServer server;
  std::string expected = Post(server.SocketUri(), "123456").out;
  ASSERT_NE(expected.find("Banco de Alimentos del Valle"), std::string::npos);
  SilentPort silent;
  std::string down = "127.0.0.1:" + std::to_string(FreePort());
  std::string hangs = "127.0.0.1:" + std::to_string(silent.port());
  std::string live = "127.0.0.1:" + std::to_string(server.port());
  // A host that hangs costs the connect timeout, the program's own unless the
  // URI sets one.
  struct Case {
    std::string first, query;
    double most_seconds;
  } cases[] = {
      {down, "target_session_attrs=any", 1},
      {down, "target_session_attrs=prefer-standby", 1},
      {hangs, "target_session_attrs=any", kConnectTimeoutSeconds + 1.5},
  };
  for (const Case& c : cases) {
    std::string uri = "postgresql://quilmaro_reader:" + std::string(kSecret) + "@" + c.first + "," +
                      live + "/ssc?" + c.query;
    auto start = std::chrono::steady_clock::now();
    CgiResult r = Post(uri, "123456");
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.out, expected) << uri;
    EXPECT_LT(seconds, c.most_seconds) << uri;
  }
}

TEST(Postgres, TheReaderRoleReadsOnlyEvenWithoutTheProgramsOptions) {
  PostgresServer server;
  EXPECT_EQ(server.Psql("ssc",
                        "SELECT current_setting('default_transaction_read_only'), "
                        "current_setting('statement_timeout'), count(*) FROM alumno",
                        0, "quilmaro_reader"),
            "on|5s|219\n");
  std::string refused =
      server.Psql("ssc", "BEGIN READ WRITE; INSERT INTO alumno VALUES (1, 'x', 'y', 'z')", 1,
                  "quilmaro_reader");
  EXPECT_NE(refused.find("permission denied for table alumno"), std::string::npos) << refused;
  refused = server.Psql("ssc", "BEGIN READ WRITE; CREATE TABLE t (x int)", 1, "quilmaro_reader");
  EXPECT_NE(refused.find("permission denied for schema public"), std::string::npos) << refused;
}

// The importer replaces the data in one transaction: a load that fails on a
// later table leaves every table as it was; one that succeeds shows all of
// the new data. Its output never shows the password it was given.
TEST(Postgres, TheImporterReplacesEverythingOrNothing) {
  PostgresServer server;
  std::string before = Post(server.SocketUri(), "123456").out;
  std::string script = ReadFileBytes(FixturePath("ssc-sample.sql"));
  std::string renamed =
      std::regex_replace(script, std::regex("Ana Lucía Torres Méndez"), "Ana Lucía Torres Nueva");
  ASSERT_NE(renamed, script);
  // A text in the integer horas: SQLite keeps it, PostgreSQL refuses it
  // when it reaches registro_academico, after alumno was replaced.
  std::string broken = std::regex_replace(
      renamed,
      std::regex(
          R"(INSERT INTO registro_academico \(([^)]*)\) VALUES \((\d+), '([^']*)', (\d+), '([^']*)', \d+,)"),
      "INSERT INTO registro_academico ($1) VALUES ($2, '$3', $4, '$5', 'many',",
      std::regex_constants::format_first_only);
  ASSERT_NE(broken, renamed);
  TempDir dir;
  WriteFile(dir.File("renamed.sql"), renamed);
  WriteFile(dir.File("broken.sql"), broken);
  std::string owner_with_password =
      "postgresql://postgres:" + std::string(kSecret) +
      "@/ssc?host=" + server.OwnerUri("ssc").substr(server.OwnerUri("ssc").find("host=") + 5);

  std::string out =
      Shell(QuilmaroImport() + " " + dir.File("broken.sql") + " " + Quoted(owner_with_password), 1);
  EXPECT_NE(out.find("quilmaro-import: writing registro_academico: invalid input syntax for type "
                     "integer: \"many\""),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find(kSecret), std::string::npos) << out;
  EXPECT_EQ(Post(server.SocketUri(), "123456").out, before);

  out = Shell(QuilmaroImport() + " " + dir.File("renamed.sql") + " " + Quoted(owner_with_password));
  EXPECT_NE(out.find("Done: 1434 rows in 7 tables"), std::string::npos) << out;
  EXPECT_NE(out.find(" into PostgreSQL database \"ssc\" at "), std::string::npos) << out;
  EXPECT_EQ(out.find(kSecret), std::string::npos) << out;
  std::string after = Post(server.SocketUri(), "123456").out;
  EXPECT_NE(after.find(Cp("Ana Lucía Torres Nueva")), std::string::npos);
  EXPECT_EQ(after, std::regex_replace(before, std::regex(Cp("Torres Méndez")), Cp("Torres Nueva")));
}

// A source without students, or with fewer than half of those the server
// holds, leaves the server's rows as they were; --allow-shrink lets the
// smaller one in.
TEST(Postgres, TheImporterRefusesAnEmptyOrShrunkSource) {
  PostgresServer server;
  const std::string before = Post(server.SocketUri(), "123456").out;
  TempDir dir;
  WriteFile(dir.File("empty.sql"), ReadFileBytes(FixturePath("") + "/../../schema/sqlite.sql"));
  WriteFile(dir.File("shrunk.sql"),
            ReadFileBytes(FixturePath("ssc-sample.sql")) +
                "\nDELETE FROM alumno WHERE matricula <> 123456;\n");
  const std::string target = Quoted(server.OwnerUri("ssc"));
  std::string out = Shell(QuilmaroImport() + " " + dir.File("empty.sql") + " " + target, 1);
  EXPECT_NE(out.find("holds no students (0 rows in the 7 tables): an empty source is never "
                     "imported (the PostgreSQL database left as it was)"),
            std::string::npos)
      << out;
  out = Shell(QuilmaroImport() + " " + dir.File("shrunk.sql") + " " + target, 1);
  EXPECT_NE(out.find("holds 1 student, fewer than half of the 219 in PostgreSQL database \"ssc\""),
            std::string::npos)
      << out;
  EXPECT_EQ(server.Psql("ssc", "SELECT count(*) FROM alumno"), "219\n");
  EXPECT_EQ(Post(server.SocketUri(), "123456").out, before);
  Shell(QuilmaroImport() + " --allow-shrink " + dir.File("shrunk.sql") + " " + target);
  EXPECT_EQ(server.Psql("ssc", "SELECT count(*) FROM alumno"), "1\n");
  EXPECT_EQ(Post(server.SocketUri(), "123456").out, before);
}

}  // namespace
