// The importer's PostgreSQL target: the seven tables on a server, replaced in
// one transaction.
#include "storage/postgres/postgres_row.h"

#include <libpq-fe.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "storage/schema.h"
#include "platform/failure.h"
#include "storage/postgres/postgres_engine.h"

// Generated from schema/postgres.sql at build time.
extern const char kPostgresSchemaText[];

namespace {

class Session {
 public:
  explicit Session(const std::string& uri) : uri_(uri) {
    // client_encoding after the URI, so that it wins: SQLite text is UTF-8.
    const char* keys[] = {"dbname", "client_encoding", "fallback_application_name", nullptr};
    const char* values[] = {uri.c_str(), "UTF8", "quilmaro-import", nullptr};
    // The final 1 makes libpq expand dbname, so the URI in it is parsed into host, user and the
    // rest; entries after it override what it set.
    conn_ = PQconnectdbParams(keys, values, 1);
    if (PQstatus(conn_) != CONNECTION_OK)
      throw Failure(kPostgresConnectCode, "cannot connect: " + Scrub(PQerrorMessage(conn_)));
  }
  ~Session() { PQfinish(conn_); }

  PGconn* conn() { return conn_; }

  std::string Scrub(const std::string& message) { return ScrubConnectionSecrets(message, uri_); }

  // The server's message, with the line of the COPY at fault when there is one.
  Failure Error(PGresult* result, const std::string& doing) {
    const char* primary = result ? PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    const char* context = result ? PQresultErrorField(result, PG_DIAG_CONTEXT) : nullptr;
    std::string text = primary ? primary : PQerrorMessage(conn_);
    if (context) text += " (" + std::string(context) + ")";
    // The two fields point into result, so they are copied into text before this frees it. PQclear
    // accepts null, which is what a failed COPY send passes.
    PQclear(result);
    return Failure(kPostgresStatementCode, doing + ": " + Scrub(text));
  }

  void Exec(const std::string& sql, const std::string& doing) {
    PGresult* result = PQexec(conn_, sql.c_str());
    ExecStatusType status = PQresultStatus(result);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) throw Error(result, doing);
    PQclear(result);
  }

  // True when the first column of the first row is 't', the server's text form of true; no rows,
  // or a null, gives false.
  bool Query(const std::string& sql, const std::string& doing) {
    PGresult* result = PQexec(conn_, sql.c_str());
    if (PQresultStatus(result) != PGRES_TUPLES_OK) throw Error(result, doing);
    bool yes = PQntuples(result) > 0 && PQgetvalue(result, 0, 0)[0] == 't';
    PQclear(result);
    return yes;
  }

 private:
  std::string uri_;
  PGconn* conn_;
};

// One value in COPY's text format: \N for null, backslash escapes for the
// characters that end a field or a row.
void AppendCopyValue(const Value& value, std::string* row) {
  // The cases follow the order of Value's alternatives; after a reordering there, std::get would
  // throw here.
  switch (value.index()) {
    case 0: *row += "\\N"; return;
    case 1: *row += std::to_string(std::get<int64_t>(value)); return;
    case 2: {
      char text[32];
      // Seventeen significant digits bring a double back exactly: 0.1 goes out as
      // 0.10000000000000001.
      std::snprintf(text, sizeof text, "%.17g", std::get<double>(value));
      *row += text;
      return;
    }
    case 3: *row += std::get<bool>(value) ? "1" : "0"; return;
    default: {
      const std::string& text = std::get<std::string>(value);
      for (size_t i = 0; i < text.size(); ++i) {
        switch (text[i]) {
          // Doubling the backslash keeps a text that reads \N apart from a null: it goes out as
          // \\N.
          case '\\': *row += "\\\\"; break;
          case '\t': *row += "\\t"; break;
          case '\n': *row += "\\n"; break;
          case '\r': *row += "\\r"; break;
          default: *row += text[i];
        }
      }
    }
  }
}

void CopyTable(ImportCopy& copy, Session& session, const TableColumns& table) {
  std::string columns;
  for (const char* c : table.columns) columns += std::string(c) + ", ";
  columns += kSourceRowColumn;
  std::string doing = std::string("writing ") + table.table;
  session.Exec(std::string("DELETE FROM ") + table.table, doing);
  PGresult* start =
      PQexec(session.conn(),
             ("COPY " + std::string(table.table) + " (" + columns + ") FROM STDIN").c_str());
  if (PQresultStatus(start) != PGRES_COPY_IN) throw session.Error(start, doing);
  PQclear(start);

  std::string buffer;
  bool sent = true;
  long long place = 0;  // the row's place in the source, as the copy reads them
  copy.ReadRows(table, [&](const std::vector<Value>& values) {
    for (const Value& value : values) {
      AppendCopyValue(value, &buffer);
      buffer += '\t';
    }
    buffer += std::to_string(++place) + '\n';
    if (buffer.size() >= 64 * 1024) {
      sent = PQputCopyData(session.conn(), buffer.data(), static_cast<int>(buffer.size())) == 1;
      buffer.clear();
    }
    return sent;
  });
  if (sent && !buffer.empty())
    sent = PQputCopyData(session.conn(), buffer.data(), static_cast<int>(buffer.size())) == 1;
  if (sent) sent = PQputCopyEnd(session.conn(), nullptr) == 1;
  if (!sent) throw session.Error(nullptr, doing);
  PGresult* result = PQgetResult(session.conn());
  if (PQresultStatus(result) != PGRES_COMMAND_OK) throw session.Error(result, doing);
  PQclear(result);
  while ((result = PQgetResult(session.conn()))) PQclear(result);
}

}  // namespace

std::string ImportIntoPostgres(ImportCopy& copy, const std::string& uri,
                               const ImportHooks& hooks) {
  Session session(uri);
  std::string where = std::string("PostgreSQL database \"") + PQdb(session.conn()) + "\" at " +
                      PQhost(session.conn()) + ":" + PQport(session.conn());

  session.Exec("BEGIN", "starting the transaction");
  std::string tables, oids;
  for (const TableColumns& t : StudentHoursTables()) {
    tables += (tables.empty() ? "" : ", ") + std::string(t.table);
    oids += (oids.empty() ? "" : ", ") + std::string("to_regclass('") + t.table + "')";
  }
  // A table missing, or one made before the tables held their rows' places
  // in the source: the schema, which changes nothing that exists, adds what
  // is missing.
  if (session.Query("SELECT count(*) < " + std::to_string(StudentHoursTables().size()) +
                        " FROM pg_attribute WHERE attname = '" + kSourceRowColumn +
                        "' AND NOT attisdropped AND attrelid IN (" + oids + ")",
                    "looking for the tables"))
    session.Exec(kPostgresSchemaText, "creating the schema");
  // Readers go on reading the old rows; a second import waits for this one.
  session.Exec("LOCK TABLE " + tables + " IN EXCLUSIVE MODE", "locking the tables");
  PGresult* students = PQexec(session.conn(), "SELECT count(*) FROM alumno");
  if (PQresultStatus(students) != PGRES_TUPLES_OK) throw session.Error(students, "counting alumno");
  long long held = std::atoll(PQgetvalue(students, 0, 0));
  PQclear(students);
  // A refusal throws here; closing the session rolls the transaction back.
  hooks.before_replace(where, held);
  for (const TableColumns& t : StudentHoursTables()) CopyTable(copy, session, t);
  session.Exec("COMMIT", "committing");
  // Fresh statistics for the planner; the data are in either way.
  for (const TableColumns& t : StudentHoursTables()) {
    PGresult* result = PQexec(session.conn(), ("ANALYZE " + std::string(t.table)).c_str());
    if (PQresultStatus(result) != PGRES_COMMAND_OK)
      std::fprintf(stderr, "warning: ANALYZE %s: %s\n", t.table,
                   session.Scrub(PQresultErrorMessage(result)).c_str());
    PQclear(result);
  }
  return where;
}
