#include "storage/postgres/postgres_engine.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <libpq-fe.h>
#include <poll.h>
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/codepage.h"
#include "platform/failure.h"
#include "storage/backends.h"

namespace {

// libpq's functions, resolved from libpq.so.5 on first use. Linking it would
// load some twenty libraries (TLS, Kerberos, LDAP) into every request.
struct LibPq {
  decltype(&PQconninfoParse) conninfo_parse;
  decltype(&PQconninfoFree) conninfo_free;
  decltype(&PQconnectdbParams) connectdb_params;
  decltype(&PQstatus) status;
  decltype(&PQtransactionStatus) transaction_status;
  decltype(&PQerrorMessage) error_message;
  decltype(&PQfinish) finish;
  decltype(&PQsetnonblocking) setnonblocking;
  decltype(&PQsendQuery) send_query;
  decltype(&PQflush) flush;
  decltype(&PQsocket) socket;
  decltype(&PQconsumeInput) consume_input;
  decltype(&PQisBusy) is_busy;
  decltype(&PQgetResult) get_result;
  decltype(&PQresultStatus) result_status;
  decltype(&PQresultErrorField) result_error_field;
  decltype(&PQntuples) ntuples;
  decltype(&PQnfields) nfields;
  decltype(&PQfname) fname;
  decltype(&PQftype) ftype;
  decltype(&PQgetisnull) getisnull;
  decltype(&PQgetvalue) getvalue;
  decltype(&PQgetlength) getlength;
  decltype(&PQclear) clear;
  decltype(&PQhost) host;
  decltype(&PQport) port;
  decltype(&PQsendQueryParams) send_query_params;
  decltype(&PQsendPrepare) send_prepare;
  decltype(&PQsendQueryPrepared) send_query_prepared;
  decltype(&PQenterPipelineMode) enter_pipeline_mode;
  decltype(&PQexitPipelineMode) exit_pipeline_mode;
  decltype(&PQpipelineSync) pipeline_sync;
};

constexpr const char* kLibPqName = "libpq.so.5";

const LibPq& Pq() {
  static LibPq* pq = nullptr;  // libpq stays loaded until the process ends
  if (pq) return *pq;
  void* lib = dlopen(kLibPqName, RTLD_NOW | RTLD_LOCAL);
  std::string missing;
  auto resolve = [&](auto& fn, const char* name) {
    void* symbol = lib ? dlsym(lib, name) : nullptr;
    if (!symbol && missing.empty()) missing = name;
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(symbol);
  };
  auto* loaded = new LibPq;
  resolve(loaded->conninfo_parse, "PQconninfoParse");
  resolve(loaded->conninfo_free, "PQconninfoFree");
  resolve(loaded->connectdb_params, "PQconnectdbParams");
  resolve(loaded->status, "PQstatus");
  resolve(loaded->transaction_status, "PQtransactionStatus");
  resolve(loaded->error_message, "PQerrorMessage");
  resolve(loaded->finish, "PQfinish");
  resolve(loaded->setnonblocking, "PQsetnonblocking");
  resolve(loaded->send_query, "PQsendQuery");
  resolve(loaded->flush, "PQflush");
  resolve(loaded->socket, "PQsocket");
  resolve(loaded->consume_input, "PQconsumeInput");
  resolve(loaded->is_busy, "PQisBusy");
  resolve(loaded->get_result, "PQgetResult");
  resolve(loaded->result_status, "PQresultStatus");
  resolve(loaded->result_error_field, "PQresultErrorField");
  resolve(loaded->ntuples, "PQntuples");
  resolve(loaded->nfields, "PQnfields");
  resolve(loaded->fname, "PQfname");
  resolve(loaded->ftype, "PQftype");
  resolve(loaded->getisnull, "PQgetisnull");
  resolve(loaded->getvalue, "PQgetvalue");
  resolve(loaded->getlength, "PQgetlength");
  resolve(loaded->clear, "PQclear");
  resolve(loaded->host, "PQhost");
  resolve(loaded->port, "PQport");
  resolve(loaded->send_query_params, "PQsendQueryParams");
  resolve(loaded->send_prepare, "PQsendPrepare");
  resolve(loaded->send_query_prepared, "PQsendQueryPrepared");
  resolve(loaded->enter_pipeline_mode, "PQenterPipelineMode");
  resolve(loaded->exit_pipeline_mode, "PQexitPipelineMode");
  resolve(loaded->pipeline_sync, "PQpipelineSync");
  if (!lib || !missing.empty()) {
    delete loaded;
    std::string why = lib ? "it lacks " + missing : dlerror();
    throw Failure(kNotConfiguredCode,
                  Cp1252FromUtf8("The PostgreSQL backend needs " + std::string(kLibPqName) +
                                 " (Debian package libpq5): " + why));
  }
  pq = loaded;
  return *pq;
}

// Type OIDs of the built-in types (pg_type.oid, fixed since 7.x).
constexpr Oid kBoolOid = 16, kInt8Oid = 20, kInt2Oid = 21, kInt4Oid = 23, kOidOid = 26,
              kFloat4Oid = 700, kFloat8Oid = 701, kNumericOid = 1700;

Failure StatementFailure(const PGresult* result, PGconn* conn, const std::string& uri) {
  const LibPq& pq = Pq();
  const char* primary = result ? pq.result_error_field(result, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  const char* state = result ? pq.result_error_field(result, PG_DIAG_SQLSTATE) : nullptr;
  std::string text = pq.error_message(conn);
  if (primary)
    text = std::string(primary) + (state ? " (SQLSTATE " + std::string(state) + ")" : "");
  return Failure(kPostgresStatementCode, Cp1252FromUtf8(ScrubConnectionSecrets(text, uri)));
}

class PostgresRowSet : public RowSet {
 public:
  explicit PostgresRowSet(PGresult* result) : result_(result), rows_(Pq().ntuples(result)) {}
  ~PostgresRowSet() override { Close(); }

  bool AtEnd() override { return row_ >= rows_; }
  // Rows reached so far, as on the other backends.
  int32_t RowsReached() override { return AtEnd() ? rows_ : row_ + 1; }

  Value Field(std::string_view column) override {
    if (AtEnd()) throw NoCurrentRecordFailure();
    const LibPq& pq = Pq();
    int index = ColumnIndex(column);
    if (pq.getisnull(result_, row_, index)) return Null{};
    std::string_view text(pq.getvalue(result_, row_, index),
                          static_cast<size_t>(pq.getlength(result_, row_, index)));
    switch (pq.ftype(result_, index)) {
      case kBoolOid: return text == "t";
      case kInt2Oid:
      case kInt4Oid:
      case kInt8Oid:
      case kOidOid: return static_cast<int64_t>(std::strtoll(text.data(), nullptr, 10));
      case kNumericOid:
        // A numeric without a fraction (numeric(10,0), or a sum of integers)
        // stays a whole number; others become doubles, as Access's Double.
        if (text.find_first_not_of("-0123456789") == std::string_view::npos && text.size() < 19)
          return static_cast<int64_t>(std::strtoll(text.data(), nullptr, 10));
        return std::strtod(text.data(), nullptr);
      case kFloat4Oid:
      case kFloat8Oid: return std::strtod(text.data(), nullptr);
      default: return Cp1252FromUtf8(text);
    }
  }

  void Next() override {
    if (AtEnd()) throw NoCurrentRecordFailure();
    ++row_;
  }

  void Close() override {
    if (result_) Pq().clear(result_);
    result_ = nullptr;
  }

 private:
  // Columns are named as the select list names them, without the table
  // ("registro.horas" is "horas"), compared without regard to case.
  int ColumnIndex(std::string_view column) {
    const LibPq& pq = Pq();
    int count = pq.nfields(result_);
    for (int i = 0; i < count; ++i) {
      const char* name = pq.fname(result_, i);
      if (name && column.size() == strlen(name) &&
          strncasecmp(name, column.data(), column.size()) == 0)
        return i;
    }
    throw ItemNotFoundFailure();
  }

  PGresult* result_;
  int rows_;
  int row_ = 0;
};

using Clock = std::chrono::steady_clock;

// The seconds left until the deadline, at least 0.
long SecondsLeft(Clock::time_point deadline) {
  return std::max<long>(
      0, std::chrono::duration_cast<std::chrono::seconds>(deadline - Clock::now()).count());
}

// Waits until the connection's socket is ready for what libpq wants, or the
// deadline passes (false).
bool WaitForSocket(PGconn* conn, bool for_writing, Clock::time_point deadline) {
  int remaining_ms = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
  if (remaining_ms <= 0) return false;
  pollfd p = {Pq().socket(conn), static_cast<short>(POLLIN | (for_writing ? POLLOUT : 0)), 0};
  for (;;) {
    int n = poll(&p, 1, remaining_ms);
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return true;  // libpq meets the error itself
  }
}

Failure NoAnswerFailure() {
  return Failure(kPostgresStatementCode, "The database server did not answer within " +
                                             std::to_string(kConversationSeconds) + " seconds.");
}

// Sends the statement and takes its result without blocking past the
// deadline: the last result, as PQexec gives it, or nullptr on timeout.
PGresult* ExecWithinDeadline(PGconn* conn, const std::string& sql, Clock::time_point deadline,
                             bool& timed_out) {
  const LibPq& pq = Pq();
  timed_out = false;
  if (pq.setnonblocking(conn, 1) != 0 || !pq.send_query(conn, sql.c_str())) return nullptr;
  for (int pending; (pending = pq.flush(conn)) != 0;) {
    if (pending < 0) return nullptr;
    if (!WaitForSocket(conn, true, deadline)) return timed_out = true, nullptr;
    if (!pq.consume_input(conn)) return nullptr;
  }
  PGresult* last = nullptr;
  for (;;) {
    while (pq.is_busy(conn)) {
      if (!WaitForSocket(conn, false, deadline)) {
        if (last) pq.clear(last);
        return timed_out = true, nullptr;
      }
      if (!pq.consume_input(conn)) break;
    }
    PGresult* result = pq.get_result(conn);
    if (!result) return last;
    if (last) pq.clear(last);
    last = result;
  }
}

// Everything between double quotes cut out: libpq's complaints about a URI
// quote the part of it that they could not read.
std::string WithoutQuotedParts(const std::string& text) {
  std::string out;
  bool quoted = false;
  for (char c : text) {
    if (c == '"') {
      quoted = !quoted;
      out += quoted ? "\"..." : "\"";
    } else if (!quoted) {
      out += c;
    }
  }
  return out;
}

Failure ConnectFailure(const std::string& why, const std::string& uri) {
  return Failure(kPostgresConnectCode, Cp1252FromUtf8("Cannot open the student hours database: " +
                                                      ScrubConnectionSecrets(why, uri)));
}

std::string PercentDecoded(std::string_view text) {
  auto hex = [](char c) {
    return c >= '0' && c <= '9'   ? c - '0'
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                  : -1;
  };
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The passwords that a URI spells: after the user in the authority
// ("user:secret@host"), and in a "password=" parameter; each as written and
// percent-decoded.
std::vector<std::string> UriPasswords(const std::string& uri) {
  std::vector<std::string> found;
  size_t scheme = uri.find("://");
  if (scheme == std::string::npos) return found;
  size_t start = scheme + 3;
  size_t at = uri.find('@', start);
  size_t slash = uri.find('/', start);
  if (at != std::string::npos && (slash == std::string::npos || at < slash)) {
    size_t colon = uri.find(':', start);
    if (colon != std::string::npos && colon < at)
      found.push_back(uri.substr(colon + 1, at - colon - 1));
  }
  size_t query = uri.find('?', start);
  while (query != std::string::npos) {
    size_t end = uri.find('&', query + 1);
    std::string param =
        uri.substr(query + 1, end == std::string::npos ? std::string::npos : end - query - 1);
    size_t eq = param.find('=');
    if (eq != std::string::npos && PercentDecoded(param.substr(0, eq)) == "password")
      found.push_back(param.substr(eq + 1));
    query = end;
  }
  size_t raw = found.size();
  for (size_t i = 0; i < raw; ++i) found.push_back(PercentDecoded(found[i]));
  return found;
}

// The parameters that the URI sets, with the session's own added: the
// connect timeout unless the URI gives one, UTF-8 text. The start-up packet
// carries no options of the program's own (a pooler would refuse them):
// the page's transaction sets what the page needs. Options that the URI or
// PGOPTIONS give are sent, with the session made read-only after them.
struct ConnectParams {
  std::vector<std::string> keys, values;
  bool session_options = false;  // whether the start-up packet carries options
};

// libpq splits a URI at its first "@" and its first "/" or "?": a password
// holding one of them unencoded is read in pieces, and the pieces land in
// its messages as a host name or a port. A URI whose one "@" does not end
// the authority is refused without a word of its text.
bool UserPartIsClean(const std::string& uri) {
  size_t start = uri.find("://");
  if (start == std::string::npos) return true;  // a key=value string, quoted its own way
  start += 3;
  size_t authority_end = uri.find_first_of("/?", start);
  size_t at = uri.find('@', start);
  if (at == std::string::npos) return true;
  return (authority_end == std::string::npos || at < authority_end) &&
         uri.find('@', at + 1) == std::string::npos;
}

ConnectParams SessionParams(const std::string& uri, Clock::time_point deadline) {
  const LibPq& pq = Pq();
  if (!UserPartIsClean(uri))
    throw Failure(kPostgresConnectCode,
                  "Cannot open the student hours database: invalid connection URI: an \"@\" "
                  "that does not end the user part; write \"@\", \"/\" and \"?\" in a user "
                  "name or password as %40, %2F and %3F");
  char* error = nullptr;
  PQconninfoOption* parsed = pq.conninfo_parse(uri.c_str(), &error);
  if (!parsed) {
    std::string why = error ? WithoutQuotedParts(error) : "out of memory";
    std::free(error);
    throw ConnectFailure("invalid connection URI: " + why, uri);
  }
  ConnectParams p;
  std::string options, timeout;
  for (PQconninfoOption* o = parsed; o->keyword; ++o) {
    if (!o->val) continue;
    std::string key = o->keyword;
    if (key == "options") {
      options = o->val;
    } else if (key == "connect_timeout") {
      timeout = o->val;
    } else if (key != "client_encoding") {
      p.keys.push_back(key);
      p.values.push_back(o->val);
    }
  }
  pq.conninfo_free(parsed);
  // The environment's settings count as the URI's own, which would replace
  // them otherwise.
  const char* env_options = std::getenv("PGOPTIONS");
  const char* env_timeout = std::getenv("PGCONNECT_TIMEOUT");
  if (options.empty() && env_options) options = env_options;
  if (timeout.empty()) timeout = env_timeout ? env_timeout : std::to_string(kConnectTimeoutSeconds);
  // Each host may take the connect timeout, none beyond the conversation's
  // deadline (libpq takes at least 2 s).
  long remaining = SecondsLeft(deadline);
  long asked = std::atol(timeout.c_str());
  if (asked <= 0 || asked > remaining) timeout = std::to_string(std::max(remaining, 1L));
  // A later -c of the same setting wins: the URI may lengthen the statement
  // timeout, never make the session writable.
  if (!options.empty()) {
    p.session_options = true;
    p.keys.push_back("options");
    p.values.push_back("-c statement_timeout=" + std::to_string(kStatementTimeoutMs) + " " +
                       options + " -c default_transaction_read_only=on");
  }
  for (auto [k, v] : {std::pair<std::string, std::string>{"connect_timeout", timeout},
                      {"client_encoding", "UTF8"},
                      {"fallback_application_name", "quilmaro"}}) {
    p.keys.push_back(k);
    p.values.push_back(v);
  }
  return p;
}

// Comma-separated lists, as libpq reads host, hostaddr and port.
std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> items;
  for (size_t from = 0;;) {
    size_t comma = text.find(',', from);
    items.push_back(text.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
    if (comma == std::string::npos) return items;
    from = comma + 1;
  }
}

std::string JoinList(const std::vector<std::string>& items, size_t from) {
  std::string out;
  for (size_t i = from; i < items.size(); ++i) out += (i > from ? "," : "") + items[i];
  return out;
}

// The parameters with the host list cut to the hosts after the one that
// failed (as PQhost and PQport name it); false when it was the last, or the
// hosts are not the URI's to read (a service file's).
bool AfterFailedHost(ConnectParams& p, const char* failed_host, const char* failed_port) {
  if (!failed_host) return false;
  auto find = [&](const char* key) -> std::string* {
    for (size_t i = 0; i < p.keys.size(); ++i)
      if (p.keys[i] == key) return &p.values[i];
    return nullptr;
  };
  std::string* host = find("host");
  std::string* hostaddr = find("hostaddr");
  std::string* port = find("port");
  std::vector<std::string> hosts = SplitList(host ? *host : hostaddr ? *hostaddr : "");
  std::vector<std::string> addrs = hostaddr ? SplitList(*hostaddr) : std::vector<std::string>{};
  std::vector<std::string> ports = port ? SplitList(*port) : std::vector<std::string>{};
  if (hosts.size() < 2) return false;
  for (size_t i = 0; i + 1 < hosts.size(); ++i) {
    std::string name = hosts[i].empty() && i < addrs.size() ? addrs[i] : hosts[i];
    std::string its_port = ports.size() == hosts.size() ? ports[i] : ports.empty() ? "" : ports[0];
    if (name != failed_host || (failed_port && !its_port.empty() && its_port != failed_port))
      continue;
    if (host) *host = JoinList(hosts, i + 1);
    if (hostaddr) *hostaddr = JoinList(addrs, i + 1);
    if (port && ports.size() == hosts.size()) *port = JoinList(ports, i + 1);
    return true;
  }
  return false;
}

// A new connection, each host of the URI tried in its order. libpq goes on
// to the next host when one refuses, does not answer or answers with an
// error, but stops at one that closes the connection during start-up: a
// primary stopped at once ends the server process it had just started for
// the connection ("server closed the connection unexpectedly"), with a
// standby behind it that would serve. The hosts after such a one are tried
// too, within the same request.
PGconn* Connect(ConnectParams p, const std::string& uri) {
  const LibPq& pq = Pq();
  std::string why;
  for (;;) {
    std::vector<const char*> keys, values;
    for (size_t i = 0; i < p.keys.size(); ++i) {
      keys.push_back(p.keys[i].c_str());
      values.push_back(p.values[i].c_str());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
    PGconn* conn = pq.connectdb_params(keys.data(), values.data(), 0);
    if (!conn) throw Failure(kOutOfMemoryCode, "Out of memory");
    if (pq.status(conn) == CONNECTION_OK) return conn;
    why += pq.error_message(conn);
    bool more = AfterFailedHost(p, pq.host(conn), pq.port(conn));
    pq.finish(conn);
    if (!more) throw ConnectFailure(why, uri);
  }
}

// What became of one statement of a page: its rows, or its failure.
struct Outcome {
  PGresult* result = nullptr;
  std::optional<Failure> failure;
};

// The name of a statement prepared on a session: its text's digest, so
// that a session which holds the name (one a pooler lends to another client
// of this program) holds the same text.
std::string PreparedName(const std::string& text) {
  uint64_t h = 14695981039346656037ull;  // FNV-1a
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
  char name[32];
  snprintf(name, sizeof name, "quilmaro_%016llx", static_cast<unsigned long long>(h));
  return name;
}

bool IsSqlState(const PGresult* result, const char* state) {
  const char* got = result ? Pq().result_error_field(result, PG_DIAG_SQLSTATE) : nullptr;
  return got && strcmp(got, state) == 0;
}

class PostgresClient;

// A cycle's handle on the client's connection.
class PostgresPageDatabase : public PageDatabase {
 public:
  explicit PostgresPageDatabase(PostgresClient& client) : client_(client) {}
  SqlDialect Dialect() const override { return {"$1", " NULLS FIRST", kSourceRowColumn}; }
  void ReadAhead(const std::vector<Statement>& statements) override;
  std::unique_ptr<RowSet> Query(const Statement& statement) override;
  void Close() override {}

 private:
  PostgresClient& client_;
};

// What the engine keeps of one server: its connection, kept between the
// cycles of a request and between requests (a connection costs a server
// process of its own), with the statements prepared on it; and the client's
// own bound on the request's conversation: the statement timeout lives on
// the server, and a server that stops answering (stopped, cut off by a
// firewall that drops packets) would hold the request until its time limit.
// The bound starts with the request's first connect or statement.
//
// A page is one round trip: its statements go together in a pipeline, in
// one read-only transaction at REPEATABLE READ (one snapshot for the name
// and both sections), and their results are all taken before the first is
// handed to the report. So a page whose connection was lost, or whose
// prepared statements a pooler's server did not hold, is sent again whole,
// and the report still reads one state of the database.
class PostgresClient : public KeptDatabase {
 public:
  explicit PostgresClient(std::string uri) : uri_(std::move(uri)) {}
  // A page answered ahead hands out the rest of its outcomes without it.
  bool WaitsOnServer() const override { return !PageInHand(); }
  ~PostgresClient() override {
    ClearPage();
    Drop();
  }

  std::unique_ptr<PageDatabase> Open() override;
  // A long-lived process prepares named statements on its lasting
  // connection. A process of one request sends unnamed ones, which cost the
  // same once.
  void KeepStatements() override { long_lived_ = true; }
  void BeginRequest() override {
    deadline_.reset();
    ClearPage();
  }
  void EndRequest() override { ClearPage(); }

  void ReadAhead(const std::vector<Statement>& statements) { ahead_ = statements; }
  std::unique_ptr<RowSet> Query(const Statement& statement);

 private:
  enum class Sent { kDone, kLost, kTimedOut, kNamesMissing };

  Clock::time_point Deadline() {
    if (!deadline_) deadline_ = Clock::now() + std::chrono::seconds(kConversationSeconds);
    return *deadline_;
  }
  void EnsureConnected();
  void Drop() {
    if (conn_) Pq().finish(conn_);
    conn_ = nullptr;
    prepared_.clear();
  }
  // The page sent holds outcomes not yet handed out.
  bool PageInHand() const { return next_ < page_statements_.size(); }
  void ClearPage() {
    for (Outcome& o : page_)
      if (o.result) Pq().clear(o.result);
    page_.clear();
    page_statements_.clear();
    next_ = 0;
    ahead_.clear();
  }
  void RunPage(const std::vector<Statement>& statements);
  Sent SendPage(const std::vector<Statement>& statements);
  bool Flush(Clock::time_point deadline);
  PGresult* NextResult(Clock::time_point deadline, bool& timed_out);

  std::string uri_;
  PGconn* conn_ = nullptr;
  bool session_options_ = false;  // the URI's options, sent at start-up, set the timeout
  bool long_lived_ = false;
  // Named statements until a server (a pooler's) lacks one or holds one
  // already: then unnamed ones for the rest of the process.
  bool named_ = true;
  std::unordered_set<std::string> prepared_;  // names prepared on conn_
  std::optional<Clock::time_point> deadline_;
  std::vector<Statement> ahead_;           // announced, not yet sent
  std::vector<Statement> page_statements_;  // sent, with their outcomes
  std::vector<Outcome> page_;
  size_t next_ = 0;  // the next outcome to hand out
};

void PostgresPageDatabase::ReadAhead(const std::vector<Statement>& statements) {
  client_.ReadAhead(statements);
}

std::unique_ptr<RowSet> PostgresPageDatabase::Query(const Statement& statement) {
  return client_.Query(statement);
}

std::unique_ptr<RowSet> PostgresClient::Query(const Statement& statement) {
  if (next_ >= page_statements_.size() || !(page_statements_[next_] == statement)) {
    std::vector<Statement> batch;
    if (!ahead_.empty() && ahead_.front() == statement)
      batch.swap(ahead_);
    else
      batch = {statement};
    ClearPage();
    RunPage(batch);
    page_statements_ = std::move(batch);
  }
  Outcome& outcome = page_[next_++];
  if (outcome.failure) throw *outcome.failure;
  PGresult* result = outcome.result;
  outcome.result = nullptr;
  return std::make_unique<PostgresRowSet>(result);
}

void PostgresClient::EnsureConnected() {
  const LibPq& pq = Pq();
  if (conn_) {
    // An idle session has nothing to say: anything waiting on its socket is
    // the server closing it (a restart, an idle timeout, an administrator's
    // pg_terminate_backend), so a new connection is made in its place.
    pollfd ready = {pq.socket(conn_), POLLIN, 0};
    if (poll(&ready, 1, 0) == 0 && pq.status(conn_) == CONNECTION_OK &&
        pq.transaction_status(conn_) == PQTRANS_IDLE)
      return;
    Drop();
  }
  ConnectParams p = SessionParams(uri_, Deadline());
  session_options_ = p.session_options;
  conn_ = Connect(std::move(p), uri_);
}

// Sends a page again at most twice: once with unnamed statements when a
// server lacked a prepared one (or held one already), once on a new
// connection when the old one was lost before the page was answered. A
// read-only page may run twice; the report sees only the run that answered.
void PostgresClient::RunPage(const std::vector<Statement>& statements) {
  bool reconnected = false, renamed = false;
  for (;;) {
    if (!conn_) EnsureConnected();  // Open has just seen to a kept one
    switch (SendPage(statements)) {
      case Sent::kDone: return;
      case Sent::kTimedOut:
        Drop();  // what it would answer later belongs to no one
        throw NoAnswerFailure();
      case Sent::kNamesMissing:
        if (renamed) return;  // cannot happen: unnamed statements name nothing
        renamed = true;
        named_ = false;
        break;
      case Sent::kLost:
        Drop();
        if (reconnected || SecondsLeft(Deadline()) <= 0) return;  // the failures stand
        reconnected = true;
        break;
    }
    for (Outcome& o : page_)
      if (o.result) Pq().clear(o.result);
    page_.clear();
  }
}

bool PostgresClient::Flush(Clock::time_point deadline) {
  const LibPq& pq = Pq();
  for (int pending; (pending = pq.flush(conn_)) != 0;) {
    if (pending < 0) return false;
    if (!WaitForSocket(conn_, true, deadline)) return false;
    if (!pq.consume_input(conn_)) return false;
  }
  return true;
}

// The next result of the pipeline, nullptr at the end of one statement's,
// or when the connection is lost, or at the deadline (timed_out).
PGresult* PostgresClient::NextResult(Clock::time_point deadline, bool& timed_out) {
  const LibPq& pq = Pq();
  while (pq.is_busy(conn_)) {
    if (!WaitForSocket(conn_, false, deadline)) {
      timed_out = true;
      return nullptr;
    }
    if (!pq.consume_input(conn_)) break;
  }
  return pq.get_result(conn_);
}

PostgresClient::Sent PostgresClient::SendPage(const std::vector<Statement>& statements) {
  const LibPq& pq = Pq();
  Clock::time_point deadline = Deadline();
  // What is sent, in order: a step of the transaction, a statement's
  // preparation, or a statement (its index).
  struct Step {
    int statement = -1;
    std::string prepared;  // the name a preparation makes
  };
  std::vector<Step> steps;
  bool sent = pq.setnonblocking(conn_, 1) == 0 && pq.enter_pipeline_mode(conn_) == 1;
  // A long-lived process prepares every step once, the transaction's own
  // too: the server then only binds and executes.
  bool named = long_lived_ && named_;
  auto send = [&](int statement, const std::string& text, const std::vector<int32_t>& bound) {
    if (!sent) return;
    std::vector<Oid> types(bound.size(), kInt4Oid);
    std::vector<uint32_t> network(bound.size());
    std::vector<const char*> values(bound.size());
    std::vector<int> lengths(bound.size(), 4), formats(bound.size(), 1);
    for (size_t v = 0; v < bound.size(); ++v) {
      network[v] = htonl(static_cast<uint32_t>(bound[v]));
      values[v] = reinterpret_cast<const char*>(&network[v]);
    }
    int n = static_cast<int>(bound.size());
    if (named) {
      std::string name = PreparedName(text);
      if (!prepared_.count(name)) {
        // The program's text is Windows-1252; the session's is UTF-8.
        sent = pq.send_prepare(conn_, name.c_str(), Utf8FromCp1252(text).c_str(), n, types.data());
        steps.push_back({-1, name});
      }
      sent = sent && pq.send_query_prepared(conn_, name.c_str(), n, values.data(), lengths.data(),
                                            formats.data(), 0);
    } else {
      sent = pq.send_query_params(conn_, Utf8FromCp1252(text).c_str(), n, types.data(),
                                  values.data(), lengths.data(), formats.data(), 0);
    }
    steps.push_back({statement, {}});
  };
  static const std::string begin = "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY",
                           timeout = "SET LOCAL statement_timeout = " +
                                     std::to_string(kStatementTimeoutMs),
                           commit = "COMMIT";
  send(-1, begin, {});
  if (!session_options_) send(-1, timeout, {});
  for (size_t i = 0; i < statements.size(); ++i)
    send(static_cast<int>(i), statements[i].text, statements[i].values);
  send(-1, commit, {});
  sent = sent && pq.pipeline_sync(conn_) == 1 && Flush(deadline);

  // The answers, step by step. A failure stands for every statement after
  // it, which the server skipped.
  page_.assign(statements.size(), Outcome{});
  std::optional<Failure> earlier;
  bool timed_out = false, names_missing = false, lost = !sent;
  for (const Step& step : steps) {
    PGresult* result = lost ? nullptr : NextResult(deadline, timed_out);
    if (timed_out) return Sent::kTimedOut;
    if (!result) lost = true;
    ExecStatusType status = result ? pq.result_status(result) : PGRES_FATAL_ERROR;
    bool ok = status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK;
    if (!ok && status != PGRES_PIPELINE_ABORTED) {
      if (named && (IsSqlState(result, "26000") || IsSqlState(result, "42P05")))
        names_missing = true;
      if (!earlier) earlier = StatementFailure(result, conn_, uri_);
    }
    if (step.statement >= 0) {
      Outcome& o = page_[step.statement];
      if (ok) {
        o.result = result;
        result = nullptr;
      } else {
        o.failure = earlier ? *earlier : StatementFailure(result, conn_, uri_);
      }
    } else if (ok && !step.prepared.empty()) {
      prepared_.insert(step.prepared);
    }
    if (result) pq.clear(result);
    // Each step's results end with a null.
    while (!lost) {
      PGresult* extra = NextResult(deadline, timed_out);
      if (timed_out) return Sent::kTimedOut;
      if (!extra) break;
      pq.clear(extra);
    }
  }
  // Statements never sent (the connection went while sending) fail as the
  // step before them did.
  for (Outcome& o : page_)
    if (!o.result && !o.failure)
      o.failure = earlier ? *earlier : StatementFailure(nullptr, conn_, uri_);
  if (!lost) {
    PGresult* sync = NextResult(deadline, timed_out);
    if (timed_out) return Sent::kTimedOut;
    lost = !sync || pq.result_status(sync) != PGRES_PIPELINE_SYNC;
    if (sync) pq.clear(sync);
  }
  if (lost || pq.exit_pipeline_mode(conn_) != 1 || pq.status(conn_) != CONNECTION_OK) {
    // A connection lost after every statement answered served the page.
    bool answered = std::all_of(page_.begin(), page_.end(),
                                [](const Outcome& o) { return o.result != nullptr; });
    Drop();
    return answered ? Sent::kDone : Sent::kLost;
  }
  // A failure left the transaction open and aborted.
  if (pq.transaction_status(conn_) != PQTRANS_IDLE) {
    bool rollback_timed_out = false;
    PGresult* r = ExecWithinDeadline(conn_, "ROLLBACK", deadline, rollback_timed_out);
    if (r) pq.clear(r);
    if (rollback_timed_out || pq.transaction_status(conn_) != PQTRANS_IDLE) Drop();
  }
  return names_missing ? Sent::kNamesMissing : Sent::kDone;
}

// The cycles after a page's first find their outcomes in hand: they need no
// connection, and one the server closed since it answered costs the page
// nothing.
std::unique_ptr<PageDatabase> PostgresClient::Open() {
  if (!PageInHand()) EnsureConnected();
  return std::make_unique<PostgresPageDatabase>(*this);
}

}  // namespace

std::string ScrubConnectionSecrets(std::string message, const std::string& uri) {
  std::vector<std::string> secrets = UriPasswords(uri);
  secrets.push_back(uri);
  if (const char* env = std::getenv("PGPASSWORD")) secrets.push_back(env);
  std::sort(secrets.begin(), secrets.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    for (size_t at; (at = message.find(secret)) != std::string::npos;)
      message.replace(at, secret.size(), "***");
  }
  // libpq ends its messages with a line break and puts one, and a tab, between
  // the parts of a message; the page shows one line.
  std::string folded;
  for (char c : message) {
    bool blank = c == '\n' || c == '\r' || c == '\t' || c == ' ';
    if (!blank) {
      folded += c;
    } else if (!folded.empty() && folded.back() != ' ') {
      folded += ' ';
    }
  }
  while (!folded.empty() && folded.back() == ' ') folded.pop_back();
  return folded;
}

// Connects on the first cycle, not here: a failure to connect is each
// cycle's, as a statement's is.
std::unique_ptr<KeptDatabase> OpenPostgresBackend(const std::string& uri) {
  return std::make_unique<PostgresClient>(uri);
}
