/*
 * Opens a SQLite file read-only and turns its state into findings: first whether it can be read at
 * all, then who may write it and its journal mode, then its tables and the collation of the
 * institution names. A file that cannot be read ends the check with that one finding; after that
 * each test runs whatever the earlier ones found. The sample gets a student id and a row total
 * from the same connection. The helpers borrow the connection and report trouble by their return
 * value, an empty string or -1.
 */
#include "storage/sqlite/sqlite_check.h"

#include <sqlite3.h>
#include <unistd.h>

#include <memory>

#include "storage/sqlite/sqlite_row.h"
#include "storage/schema.h"
#include "storage/sqlite/collation.h"

namespace {

using Db = std::unique_ptr<sqlite3, decltype(&sqlite3_close)>;

// Copies the text, since SQLite's pointer dies with the next step or finalize. NULL comes back as
// an empty string.
std::string Text(sqlite3_stmt* stmt, int column) {
  const unsigned char* text = sqlite3_column_text(stmt, column);
  return text ? reinterpret_cast<const char*>(text) : "";
}

StorageFinding Tables(sqlite3* db, const std::string& where) {
  std::string missing = MissingColumn(db);
  if (!missing.empty()) return {false, "tables", where + " lacks " + missing};
  return {true, "tables", "the seven tables with their columns"};
}

StorageFinding Collation(sqlite3* db) {
  for (const char* table : {"institucion", "institucion_academica"}) {
    const char* collation = nullptr;
    // Reads the declaration only, so the collation need not be registered on this connection. A
    // column without a COLLATE clause reports BINARY; "none" appears when the table or column is
    // not found.
    if (sqlite3_table_column_metadata(db, "main", table, "nombre_institucion", nullptr, &collation,
                                      nullptr, nullptr, nullptr) != SQLITE_OK ||
        !collation || sqlite3_stricmp(collation, kGeneralCollation) != 0)
      return {false, "collation",
              std::string(table) + ".nombre_institucion is not declared COLLATE " +
                  kGeneralCollation + " (" + (collation ? collation : "none") +
                  "): institutions would sort byte by byte; rebuild it with quilmaro-import",
              true};
  }
  return {true, "collation", std::string("institution names declared COLLATE ") + kGeneralCollation};
}

// A file the web server's user may write could be changed by a request that
// got the better of the program.
std::string WritableWarning(const std::string& path) {
  // Root passes access() whatever the mode bits say, so the answer would tell nothing.
  if (geteuid() == 0) return "";
  // "/srv/a.db" gives "/srv/". Without a slash, npos + 1 wraps to 0 and the folder is empty, hence
  // not tested.
  std::string folder = path.substr(0, path.rfind('/') + 1);
  if (access(path.c_str(), W_OK) == 0) return path + " is writable by this user";
  if (!folder.empty() && access(folder.c_str(), W_OK) == 0) return folder + " is writable by this user";
  return "";
}

}  // namespace

std::string MissingColumn(sqlite3* db) {
  for (const TableColumns& t : StudentHoursTables()) {
    std::vector<std::string> have;
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, ("PRAGMA main.table_info(" + std::string(t.table) + ")").c_str(), -1,
                       &stmt, nullptr);
    while (stmt && sqlite3_step(stmt) == SQLITE_ROW) have.push_back(Text(stmt, 1));
    sqlite3_finalize(stmt);
    // table_info answers an unknown table with no rows, not with an error.
    if (have.empty()) return "the table " + std::string(t.table);
    for (const char* c : t.columns) {
      bool found = false;
      for (const std::string& h : have) found = found || sqlite3_stricmp(h.c_str(), c) == 0;
      if (!found) return "the column " + std::string(t.table) + "." + c;
    }
  }
  return "";
}

std::string AnyStudentId(sqlite3* db) {
  sqlite3_stmt* stmt = nullptr;
  std::string id;
  // NOT BETWEEN is 0 for six-digit ids, which therefore sort first: of 99999 and 100000 the second
  // is taken, and 99999 only when no six-digit id exists.
  if (sqlite3_prepare_v2(db,
                         "SELECT matricula FROM alumno WHERE nombre_alumno IS NOT NULL "
                         "ORDER BY matricula NOT BETWEEN 100000 AND 999999, matricula LIMIT 1", -1, &stmt,
                         nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW)
    id = Text(stmt, 0);
  sqlite3_finalize(stmt);
  return id;
}

long long TotalRows(sqlite3* db) {
  long long total = 0;
  for (const TableColumns& t : StudentHoursTables()) {
    sqlite3_stmt* stmt = nullptr;
    bool counted = sqlite3_prepare_v2(db, ("SELECT count(*) FROM main." + std::string(t.table)).c_str(),
                                      -1, &stmt, nullptr) == SQLITE_OK &&
                   sqlite3_step(stmt) == SQLITE_ROW;
    if (counted) total += sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    // One uncounted table voids the sum, so a partial total never passes for a whole one; 0 means
    // empty tables.
    if (!counted) return -1;
  }
  return total;
}

std::vector<StorageFinding> CheckSqliteBackend(const std::string& path, const std::string&,
                                               StorageSample& sample) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  Db db(raw, &sqlite3_close);
  sqlite3_stmt* stmt = nullptr;
  std::string mode;
  if (rc == SQLITE_OK)
    rc = sqlite3_prepare_v2(db.get(), "PRAGMA journal_mode", -1, &stmt, nullptr);
  if (rc == SQLITE_OK && (rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    mode = Text(stmt, 0);
    // SQLITE_ROW is success but differs from SQLITE_OK, which the test below expects.
    rc = SQLITE_OK;
  }
  // Must precede the closing of db: sqlite3_close refuses while a statement is alive.
  sqlite3_finalize(stmt);
  if (rc != SQLITE_OK)
    return {{false, "database",
             path + ": " + (db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(rc))}};
  std::string writable = WritableWarning(path);
  std::vector<StorageFinding> findings;
  // One finding covers the file, and writability comes first: a writable file in WAL mode is
  // reported as writable only.
  if (!writable.empty())
    findings.push_back(
        {false, "database", writable + ": the web server's user must only read it", true});
  else if (sqlite3_stricmp(mode.c_str(), "wal") == 0)
    findings.push_back({false, "database",
                        path + " is in WAL mode, which a reader that may not write "
                               "cannot read: rebuild it with quilmaro-import"});
  else
    findings.push_back({true, "database", path + " opens read-only (SQLite)"});
  findings.push_back(Tables(db.get(), path));
  findings.push_back(Collation(db.get()));
  sample.any_id = AnyStudentId(db.get());
  sample.rows = TotalRows(db.get());
  return findings;
}
