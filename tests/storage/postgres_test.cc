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
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "platform/codepage.h"
#include "storage/sqlite/collation.h"
#include "platform/failure.h"
#include "storage/backends.h"
#include "storage/postgres/postgres_engine.h"
#include "support/fastcgi_client.h"
#include "support/golden_pages.h"
#include "support/page_of.h"
#include "support/pages.h"
#include "support/postgres_server.h"
#include "support/run_cgi.h"

namespace {


// A server that reads a connection's start-up packet and closes it, as a
// primary stopped at once does to the connection whose server process it
// had just started: libpq gives up there without trying the next host.
class DyingServer {
 public:
  DyingServer() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 8);
    socklen_t size = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &size);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~DyingServer() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  void Serve() {
    for (int client; (client = accept(fd_, nullptr, nullptr)) >= 0; close(client)) {
      // Encryption requests (8 bytes each) are declined; the start-up
      // packet is read, and the connection closed.
      for (;;) {
        unsigned char head[8];
        if (recv(client, head, 8, MSG_WAITALL) != 8) break;
        uint32_t length = head[0] << 24 | head[1] << 16 | head[2] << 8 | head[3];
        uint32_t code = head[4] << 24 | head[5] << 16 | head[6] << 8 | head[7];
        if (length == 8 && (code == 80877103 || code == 80877104)) {
          if (send(client, "N", 1, MSG_NOSIGNAL) != 1) break;
          continue;
        }
        std::vector<char> rest(length > 8 && length < 10000 ? length - 8 : 0);
        if (!rest.empty()) recv(client, rest.data(), rest.size(), MSG_WAITALL);
        break;
      }
    }
  }

  int fd_;
  int port_ = 0;
  std::thread thread_;
};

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

constexpr const char* kSecret = kReaderSecret;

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
    EXPECT_EQ(postgres.out, sqlite.out) << id;
    EXPECT_EQ(postgres.exit_status, sqlite.exit_status) << id;
    with_rows += postgres.out.find(" horas en ") != std::string::npos;
  }
  EXPECT_GT(with_rows, 150);  // not a page of errors on both sides
  // The socket gives the same as TCP.
  EXPECT_EQ(Post(server.SocketUri(), "123456").out, Post(server.TcpUri(), "123456").out);
}

// The kept pages of the sample, as CGI to a pipe and to a file and through
// a FastCGI process that keeps its connection, to the byte: the SSP rows
// too, in the order the source holds them.
TEST(Postgres, ServesTheKeptPagesOfTheSample) {
  PostgresServer server;
  ExpectGoldenPages(SampleGoldenCases(), server.TcpUri());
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
  std::unique_ptr<PageReading> page = PageOf(*engine, server.SocketUri(), {{Cp(sql)}});
  std::unique_ptr<PageDatabase> db = page->Open();
  std::unique_ptr<RowSet> rs;
  try {
    rs = db->Query();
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
  std::unique_ptr<PageReading> page = PageOf(
      *engine, server.SocketUri(),
      {{Cp("SELECT NULL::integer AS n, 7::int2 AS a, 8 AS b, 9::int8 AS c, 12::numeric AS d, "
           "12.5::numeric AS e, 2.25::float8 AS f, true AS g, false AS h, 'Peña €'::text AS i, "
           "'ok'::varchar AS \"Mixed\"")},
       {"SELECT 1 AS x FROM generate_series(1, 3)"},
       {"SELECT 1 AS x WHERE false"}});
  std::unique_ptr<PageDatabase> db = page->Open();
  std::unique_ptr<RowSet> rs = db->Query();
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

  db->Close();
  db = page->Open();
  rs = db->Query();
  EXPECT_EQ(rs->RowsReached(), 1);  // rows reached so far
  rs->Next();
  EXPECT_EQ(rs->RowsReached(), 2);
  rs->Close();
  db->Close();
  db = page->Open();
  rs = db->Query();
  EXPECT_EQ(rs->RowsReached(), 0);
  EXPECT_TRUE(rs->AtEnd());
  rs->Close();
  db->Close();
  // A cycle beyond the page's statements is refused.
  EXPECT_THROW(page->Open(), Failure);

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
    page = PageOf(*engine, server.SocketUri() + c.uri_tail,
                  {{"SELECT current_setting('default_transaction_read_only') AS ro, "
                    "current_setting('statement_timeout') AS st, "
                    "current_setting('client_encoding') AS ce"}});
    db = page->Open();
    rs = db->Query();
    EXPECT_EQ(rs->Field("ro"), Value(std::string("on"))) << c.uri_tail;
    EXPECT_EQ(rs->Field("st"), Value(c.timeout)) << c.uri_tail;
    EXPECT_EQ(rs->Field("ce"), Value(std::string("UTF8"))) << c.uri_tail;
    rs->Close();
    db->Close();
  }
  // A statement past its time is cut short with the server's reason.
  page = PageOf(*engine, server.SocketUri() + "&options=-c%20statement_timeout%3D50",
                {{"SELECT pg_sleep(2)"}});
  db = page->Open();
  try {
    db->Query();
    ADD_FAILURE() << "no timeout";
  } catch (const Failure& f) {
    EXPECT_EQ(f.code(), kPostgresStatementCode);
    EXPECT_EQ(f.description(), "canceling statement due to statement timeout (SQLSTATE 57014)");
  }
}

// An institution without a name is listed first in the SSC section, as on
// SQLite (whose nulls sort before any value; PostgreSQL's after, unless the
// statement says otherwise).
TEST(Postgres, AnInstitutionWithoutANameIsListedFirstAsOnSqlite) {
  PostgresServer server;
  const char* unnamed = "UPDATE institucion SET nombre_institucion = NULL "
                        "WHERE nombre_institucion = 'Banco de Alimentos del Valle'";
  server.Psql("ssc", unnamed);
  TempDir dir;
  std::string sqlite = dir.File("nulls.db");
  WriteFile(sqlite, ReadFileBytes(SampleDatabase()));
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(sqlite.c_str(), &db), SQLITE_OK);
  RegisterGeneralCollation(db);
  EXPECT_EQ(sqlite3_exec(db, unnamed, nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  std::string page = Post(server.SocketUri(), "123456").out;
  EXPECT_EQ(page, Post(sqlite, "123456").out);
  size_t heading = page.find("(SSC)");
  ASSERT_NE(heading, std::string::npos);
  size_t first = page.find("1) ", heading);
  ASSERT_NE(first, std::string::npos) << page;
  EXPECT_EQ(page.substr(first, page.find("<br>", first) - first).find("horas en "),
            page.substr(first, page.find("<br>", first) - first).size() - 9)
      << page.substr(first, 80);
}

// Rows that the statements leave unordered (SSP rows; SSC rows of one
// institution name; a student entered twice) come in the order the source
// holds them, as on SQLite: in a CGI process, and on every page of a
// long-lived one, past the executions after which the server may plan a
// prepared statement anew.
TEST(Postgres, RowsTheStatementsLeaveUnorderedComeInTheSourcesOrder) {
  // Student 111111 did hours at three institutions named alike, listed in
  // the source in no order of theirs, and at a fourth named otherwise; he
  // is entered twice, and his SSP rows are out of every other order.
  const std::string rows = R"(
INSERT INTO alumno VALUES (111111, 'Rosa Prueba', 'X', NULL);
INSERT INTO institucion VALUES (900, 'Asilo San Juan');
INSERT INTO institucion VALUES (901, 'Asilo San Juan');
INSERT INTO institucion VALUES (902, 'Banco del Norte');
INSERT INTO proyecto VALUES (900, 'x3', 9000);
INSERT INTO proyecto VALUES (902, 'x1', 9002);
INSERT INTO proyecto VALUES (900, 'x2', 9000);
INSERT INTO proyecto VALUES (901, 'x4', 9001);
INSERT INTO proyecto VALUES (900, 'x1', 9000);
INSERT INTO registro VALUES (111111, 'x3', 9000, '1', 30, 1);
INSERT INTO registro VALUES (111111, 'x1', 9002, '1', 5, 1);
INSERT INTO registro VALUES (111111, 'x2', 9000, '1', 10, 1);
INSERT INTO registro VALUES (111111, 'x4', 9001, '1', 40, 1);
INSERT INTO registro VALUES (111111, 'x1', 9000, '1', 20, 1);
INSERT INTO alumno VALUES (111111, 'Rosa Prueba', 'X', NULL);
INSERT INTO institucion_academica VALUES (900, 'Zeta');
INSERT INTO institucion_academica VALUES (901, 'Alfa');
INSERT INTO institucion_academica VALUES (902, 'Media');
INSERT INTO proyecto_academico VALUES (901, 'y1', 9001);
INSERT INTO proyecto_academico VALUES (900, 'y2', 9000);
INSERT INTO proyecto_academico VALUES (902, 'y3', 9002);
INSERT INTO registro_academico VALUES (111111, 'y2', 9000, '1', 7, 1);
INSERT INTO registro_academico VALUES (111111, 'y3', 9002, '1', 8, 1);
INSERT INTO registro_academico VALUES (111111, 'y1', 9001, '1', 9, 1);
)";
  TempDir dir;
  std::string script = dir.File("ties.sql"), sqlite = dir.File("ties.db");
  WriteFile(script, ReadFileBytes(FixturePath("ssc-sample.sql")) + rows);
  Shell(QuilmaroImport() + " " + script + " " + sqlite);
  PostgresServer server;
  server.Import(script);
  std::string page = Post(sqlite, "111111").out;
  std::regex listed(R"(\d+\) (\d+) horas en ([^<]*)<br>)");
  std::string order;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), listed);
       it != std::sregex_iterator(); ++it)
    order += (*it)[1].str() + " " + (*it)[2].str() + "; ";
  // SSC by name, ties in the registrations' order and twice over (the
  // student twice), then the SSP rows as registered.
  EXPECT_EQ(order,
            "30 Asilo San Juan; 30 Asilo San Juan; 10 Asilo San Juan; 10 Asilo San Juan; "
            "40 Asilo San Juan; 40 Asilo San Juan; 20 Asilo San Juan; 20 Asilo San Juan; "
            "5 Banco del Norte; 5 Banco del Norte; 7 Zeta; 7 Zeta; 8 Media; 8 Media; 9 Alfa; "
            "9 Alfa; ");
  EXPECT_EQ(Post(server.SocketUri(), "111111").out, page);
  Site site;
  FastCgiProcess process(site.dir.path(), site.Deployment(server.SocketUri()));
  std::map<std::string, std::string> params = {
      {"REQUEST_METHOD", "POST"},
      {"SCRIPT_NAME", "/cgi-bin/quilmaro/quilmaro.exe"},
      {"CONTENT_TYPE", "application/x-www-form-urlencoded"},
      {"CONTENT_LENGTH", "16"}};
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(process.Ask(params, "Matricula=111111").out, page) << i;
}

// A database loaded by an importer from before the rows kept their places
// in the source lacks their column: the pages fail on it until the next
// import, which adds the column (running the schema) and fills it.
TEST(Postgres, TheImporterGivesAnOlderDatabaseTheRowsPlaces) {
  PostgresServer server;
  std::string right = Post(SampleDatabase(), "123456").out;
  for (const char* table : {"alumno", "registro", "proyecto", "institucion", "registro_academico",
                            "proyecto_academico", "institucion_academica"})
    server.Psql("ssc", std::string("ALTER TABLE ") + table + " DROP COLUMN source_row");
  std::string failed = Post(server.SocketUri(), "123456").out;
  EXPECT_NE(failed.find("source_row does not exist (SQLSTATE 42703)"), std::string::npos)
      << failed;
  server.Import(FixturePath("ssc-sample.sql"));
  EXPECT_EQ(Post(server.SocketUri(), "123456").out, right);
  EXPECT_EQ(server.Psql("ssc", "SELECT count(*), min(source_row), max(source_row) "
                               "FROM registro_academico"),
            "265|1|265\n");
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
// page's: in a process that serves more, the next request gets its own.
TEST(Postgres, AServerThatStopsAnsweringIsLeftAtTheDeadline) {
  PostgresServer server;
  std::unique_ptr<DbEngine> engine = NewEngine(ProcessLife::kManyRequests);
  std::unique_ptr<PageReading> page =
      PageOf(*engine, server.SocketUri(), {{"SELECT pg_backend_pid() AS pid"}});
  std::unique_ptr<PageDatabase> db = page->Open();
  std::unique_ptr<RowSet> rs = db->Query();
  pid_t backend = static_cast<pid_t>(std::get<int64_t>(rs->Field("pid")));
  rs->Close();
  db->Close();
  ASSERT_EQ(kill(backend, SIGSTOP), 0);
  // A page whose first cycle meets the stopped server, and a second cycle.
  page = PageOf(*engine, server.SocketUri(), {{"SELECT 1 AS x"}, {"SELECT 2 AS x"}});
  auto start = std::chrono::steady_clock::now();
  db = page->Open();
  try {
    db->Query();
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

  // The same page has no time left, even with a server that answers.
  start = std::chrono::steady_clock::now();
  EXPECT_THROW(page->Open()->Query(), Failure);
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 2.5);
  page = PageOf(*engine, server.SocketUri(), {{"SELECT 1 AS x"}});
  db = page->Open();
  try {
    rs = db->Query();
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
  std::unique_ptr<DbEngine> engine = NewEngine(ProcessLife::kManyRequests);
  auto backend_of_request = [&] {
    std::unique_ptr<PageReading> page =
        PageOf(*engine, server.SocketUri(), {{"SELECT pg_backend_pid() AS pid"}});
    std::unique_ptr<PageDatabase> db = page->Open();
    std::unique_ptr<RowSet> rs = db->Query();
    int64_t pid = std::get<int64_t>(rs->Field("pid"));
    rs->Close();
    db->Close();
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

TEST(Postgres, TheNextHostServesWhenTheFirstIsDownSilentOrDying) {
  PostgresServer server;
  std::string expected = Post(server.SocketUri(), "123456").out;
  ASSERT_NE(expected.find("Banco de Alimentos del Valle"), std::string::npos);
  SilentPort silent;
  DyingServer dying;
  std::string down = "127.0.0.1:" + std::to_string(FreePort());
  std::string dies = "127.0.0.1:" + std::to_string(dying.port());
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
      {dies, "target_session_attrs=any", 1},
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
