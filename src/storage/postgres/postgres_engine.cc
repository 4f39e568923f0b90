#include "storage/postgres/postgres_engine.h"

#include <dlfcn.h>
#include <libpq-fe.h>
#include <poll.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <type_traits>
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

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.';
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// One item of an ORDER BY list: a column, perhaps with its direction, with
// the place of the nulls spelt out; empty when it is anything else.
std::string WithNullPlace(std::string_view item) {
  size_t begin = 0, end = item.size();
  while (begin < end && IsBlank(item[begin])) ++begin;
  while (end > begin && IsBlank(item[end - 1])) --end;
  size_t name_end = begin;
  while (name_end < end && IsNameChar(item[name_end])) ++name_end;
  if (name_end == begin || (item[begin] >= '0' && item[begin] <= '9')) return {};
  size_t word = name_end;
  while (word < end && IsBlank(item[word])) ++word;
  std::string direction(item.substr(word, end - word));
  for (char& c : direction) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  if (word == name_end && word != end) return {};
  if (!direction.empty() && direction != "ASC" && direction != "DESC") return {};
  return std::string(item.substr(0, end)) + (direction == "DESC" ? " NULLS LAST" : " NULLS FIRST") +
         std::string(item.substr(end));
}

// The one change a statement gets on its way: Access sorts nulls before any
// value, PostgreSQL after them, so a closing ORDER BY of plain columns says
// where they go ("ORDER BY institucion.nombre_institucion NULLS FIRST").
// Anything else goes as it is.
std::string WithAccessNullOrder(const std::string& sql) {
  std::string lower = sql;
  for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  size_t at = lower.rfind("order by");
  if (at == std::string::npos || at == 0 || !(IsBlank(sql[at - 1]) || sql[at - 1] == ')'))
    return sql;
  size_t list = at + 8;
  if (list >= sql.size() || !IsBlank(sql[list])) return sql;
  std::string out = sql.substr(0, list);
  for (size_t from = list;;) {
    size_t comma = sql.find(',', from);
    std::string item = WithNullPlace(std::string_view(sql).substr(
        from, comma == std::string::npos ? std::string::npos : comma - from));
    if (item.empty()) return sql;
    out += item;
    if (comma == std::string::npos) return out;
    out += ',';
    from = comma + 1;
  }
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

class PostgresClient;

class PostgresDatabase : public Database {
 public:
  PostgresDatabase(PGconn* conn, PostgresClient& client) : conn_(conn), client_(client) {}
  ~PostgresDatabase() override {
    if (conn_) Pq().finish(conn_);
  }

  std::unique_ptr<RowSet> Query(const std::string& sql) override;
  void Close() override;

 private:
  PGconn* conn_;
  PostgresClient& client_;
};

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
// connect timeout and the options unless the URI gives them, read-only
// always, UTF-8 text.
struct ConnectParams {
  std::vector<std::string> keys, values;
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
  options = "-c statement_timeout=" + std::to_string(kStatementTimeoutMs) + " " + options +
            " -c default_transaction_read_only=on";
  for (auto [k, v] : {std::pair<std::string, std::string>{"connect_timeout", timeout},
                      {"options", options},
                      {"client_encoding", "UTF8"},
                      {"fallback_application_name", "quilmaro"}}) {
    p.keys.push_back(k);
    p.values.push_back(v);
  }
  return p;
}

// What the engine keeps of one server: the connection of the Database last
// closed, for the next cycle (a report runs three cycles one after another,
// and a connection costs a server process of its own), and the client's own
// bound on the request's conversation: the statement timeout lives on the
// server, and a server that stops answering (stopped, cut off by a firewall
// that drops packets) would hold the request until its time limit. The
// bound starts with the request's first connect or statement.
class PostgresClient : public Connection {
 public:
  explicit PostgresClient(std::string uri) : uri_(std::move(uri)) {}
  ~PostgresClient() override {
    if (idle_) Pq().finish(idle_);
  }

  std::unique_ptr<Database> Open() override;
  void BeginRequest() override { deadline_.reset(); }

  Clock::time_point Deadline() {
    if (!deadline_) deadline_ = Clock::now() + std::chrono::seconds(kConversationSeconds);
    return *deadline_;
  }
  const std::string& uri() const { return uri_; }

  // Keeps a connection that has nothing pending for the next cycle.
  void KeepIdle(PGconn* conn) {
    if (idle_) Pq().finish(idle_);
    idle_ = conn;
  }

 private:
  std::string uri_;
  PGconn* idle_ = nullptr;
  std::optional<Clock::time_point> deadline_;
};

std::unique_ptr<RowSet> PostgresDatabase::Query(const std::string& sql) {
  const LibPq& pq = Pq();
  // The program's text is Windows-1252; the session's is UTF-8.
  bool timed_out = false;
  PGresult* result = ExecWithinDeadline(conn_, Utf8FromCp1252(WithAccessNullOrder(sql)),
                                        client_.Deadline(), timed_out);
  if (timed_out) {
    pq.finish(conn_);  // what it would answer later belongs to no one
    conn_ = nullptr;
    throw NoAnswerFailure();
  }
  ExecStatusType status = result ? pq.result_status(result) : PGRES_FATAL_ERROR;
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
    Failure failure = StatementFailure(result, conn_, client_.uri());
    if (result) pq.clear(result);
    throw failure;
  }
  return std::make_unique<PostgresRowSet>(result);
}

void PostgresDatabase::Close() {
  const LibPq& pq = Pq();
  if (conn_ && pq.status(conn_) == CONNECTION_OK && pq.transaction_status(conn_) == PQTRANS_IDLE)
    client_.KeepIdle(conn_);
  else if (conn_)
    pq.finish(conn_);
  conn_ = nullptr;
}

std::unique_ptr<Database> PostgresClient::Open() {
  const LibPq& pq = Pq();
  if (idle_) {
    PGconn* conn = idle_;
    idle_ = nullptr;
    // An idle session has nothing to say: anything waiting on its socket is
    // the server closing it (a restart, an idle timeout, an administrator's
    // pg_terminate_backend), so a new connection is made in its place.
    pollfd ready = {pq.socket(conn), POLLIN, 0};
    if (poll(&ready, 1, 0) == 0 && pq.status(conn) == CONNECTION_OK)
      return std::make_unique<PostgresDatabase>(conn, *this);
    pq.finish(conn);
  }
  ConnectParams p = SessionParams(uri_, Deadline());
  std::vector<const char*> keys, values;
  for (size_t i = 0; i < p.keys.size(); ++i) {
    keys.push_back(p.keys[i].c_str());
    values.push_back(p.values[i].c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  PGconn* conn = pq.connectdb_params(keys.data(), values.data(), 0);
  if (!conn) throw Failure(kOutOfMemoryCode, "Out of memory");
  if (pq.status(conn) != CONNECTION_OK) {
    Failure failure = ConnectFailure(pq.error_message(conn), uri_);
    pq.finish(conn);
    throw failure;
  }
  return std::make_unique<PostgresDatabase>(conn, *this);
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
std::unique_ptr<Connection> OpenPostgresBackend(const std::string& uri) {
  return std::make_unique<PostgresClient>(uri);
}
