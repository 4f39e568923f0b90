#include <dlfcn.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "check/checks.h"
#include "storage/schema.h"
#include "storage/sqlite/collation.h"
#include "platform/failure.h"
#include "storage/access/access_reader_module.h"
#include "storage/file_kind.h"

namespace {

using Db = std::unique_ptr<sqlite3, decltype(&sqlite3_close)>;

std::string Text(sqlite3_stmt* stmt, int column) {
  const unsigned char* text = sqlite3_column_text(stmt, column);
  return text ? reinterpret_cast<const char*>(text) : "";
}

// The first table or column of the seven that db lacks, or empty text.
std::string MissingColumn(sqlite3* db) {
  for (const TableColumns& t : StudentHoursTables()) {
    std::vector<std::string> have;
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, ("PRAGMA main.table_info(" + std::string(t.table) + ")").c_str(), -1,
                       &stmt, nullptr);
    while (stmt && sqlite3_step(stmt) == SQLITE_ROW) have.push_back(Text(stmt, 1));
    sqlite3_finalize(stmt);
    if (have.empty()) return "the table " + std::string(t.table);
    for (const char* c : t.columns) {
      bool found = false;
      for (const std::string& h : have) found = found || sqlite3_stricmp(h.c_str(), c) == 0;
      if (!found) return "the column " + std::string(t.table) + "." + c;
    }
  }
  return "";
}

// A six-digit ID with a name where there is one, so that a damaged record
// elsewhere does not fail the check of the program.
std::string AnyStudentId(sqlite3* db) {
  sqlite3_stmt* stmt = nullptr;
  std::string id;
  if (sqlite3_prepare_v2(db, 
                         "SELECT matricula FROM alumno WHERE nombre_alumno IS NOT NULL "
                         "ORDER BY matricula NOT BETWEEN 100000 AND 999999, matricula LIMIT 1", -1, &stmt,
                         nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW)
    id = Text(stmt, 0);
  sqlite3_finalize(stmt);
  return id;
}

// Rows of the seven tables; -1 when one cannot be counted.
long long TotalRows(sqlite3* db) {
  long long total = 0;
  for (const TableColumns& t : StudentHoursTables()) {
    sqlite3_stmt* stmt = nullptr;
    bool counted = sqlite3_prepare_v2(db, ("SELECT count(*) FROM main." + std::string(t.table)).c_str(),
                                      -1, &stmt, nullptr) == SQLITE_OK &&
                   sqlite3_step(stmt) == SQLITE_ROW;
    if (counted) total += sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    if (!counted) return -1;
  }
  return total;
}

Verdict Tables(sqlite3* db, const std::string& where) {
  std::string missing = MissingColumn(db);
  if (!missing.empty()) return {false, "tables", where + " lacks " + missing};
  return {true, "tables", "the seven tables with their columns"};
}

Verdict Collation(sqlite3* db) {
  for (const char* table : {"institucion", "institucion_academica"}) {
    const char* collation = nullptr;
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
  if (geteuid() == 0) return "";
  std::string folder = path.substr(0, path.rfind('/') + 1);
  if (access(path.c_str(), W_OK) == 0) return path + " is writable by this user";
  if (!folder.empty() && access(folder.c_str(), W_OK) == 0) return folder + " is writable by this user";
  return "";
}

Verdict Companion(const CheckTarget& target, const std::string& why) {
  std::string path = target.folder + "/quilmaro-full.exe";
  if (access(path.c_str(), X_OK) != 0)
    return {false, "reader", why + " needs " + path + ": " + std::strerror(errno)};
  return {true, "reader", ""};
}

std::vector<Verdict> CheckSqlite(const CheckTarget& target, Measures& measures) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(target.database.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  Db db(raw, &sqlite3_close);
  sqlite3_stmt* stmt = nullptr;
  std::string mode;
  if (rc == SQLITE_OK)
    rc = sqlite3_prepare_v2(db.get(), "PRAGMA journal_mode", -1, &stmt, nullptr);
  if (rc == SQLITE_OK && (rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    mode = Text(stmt, 0);
    rc = SQLITE_OK;
  }
  sqlite3_finalize(stmt);
  if (rc != SQLITE_OK)
    return {{false, "database",
             target.database + ": " + (db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(rc))}};
  std::string writable = WritableWarning(target.database);
  std::vector<Verdict> verdicts;
  if (!writable.empty())
    verdicts.push_back(
        {false, "database", writable + ": the web server's user must only read it", true});
  else if (sqlite3_stricmp(mode.c_str(), "wal") == 0)
    verdicts.push_back({false, "database",
                        target.database + " is in WAL mode, which a reader that may not write "
                                          "cannot read: rebuild it with quilmaro-import"});
  else
    verdicts.push_back({true, "database", target.database + " opens read-only (SQLite)"});
  verdicts.push_back(Tables(db.get(), target.database));
  verdicts.push_back(Collation(db.get()));
  measures.any_id = AnyStudentId(db.get());
  measures.rows = TotalRows(db.get());
  return verdicts;
}

std::vector<Verdict> CheckAccess(const CheckTarget& target, Measures& measures) {
  std::vector<Verdict> verdicts = {Companion(target, "an Access file")};
  if (!verdicts[0].holds) return verdicts;
  std::string module = target.folder + "/" + kAccessModuleName;
  // The module calls the SQLite of the program that loads it: this one's.
  void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  auto entry = handle ? reinterpret_cast<AccessModuleEntry>(dlsym(handle, kAccessModuleEntry))
                      : nullptr;
  if (!entry) return {{false, "reader", std::string("cannot load the Access reader: ") + dlerror()}};
  verdicts[0].detail = module + " loads";
  sqlite3* raw = nullptr;
  sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE, nullptr);
  Db db(raw, &sqlite3_close);
  RegisterGeneralCollation(db.get());
  try {
    CreateStudentHoursSchema(db.get());
  } catch (const Failure& failure) {
    verdicts.push_back({false, "database", failure.description()});
    return verdicts;
  }
  int32_t code = 0;
  char* description = nullptr;
  if (entry(target.database.c_str(), db.get(), &code, &description) != 0) {
    verdicts.push_back({false, "database",
                        target.database + ": " + std::to_string(code) + " " +
                            (description ? description : "")});
    std::free(description);
    return verdicts;
  }
  verdicts.push_back({true, "database", target.database + " reads (Access)"});
  verdicts.push_back({true, "tables", "the seven tables with their columns"});
  measures.any_id = AnyStudentId(db.get());
  measures.rows = TotalRows(db.get());
  return verdicts;
}

}  // namespace

std::vector<Verdict> CheckDatabase(const CheckTarget& target, Measures& measures) {
  if (IsPostgresUri(target.database)) {
    Verdict companion = Companion(target, "a PostgreSQL database");
    if (!companion.holds) return {companion};
    void* libpq = dlopen("libpq.so.5", RTLD_NOW | RTLD_LOCAL);
    if (!libpq) return {{false, "reader", std::string("cannot load libpq: ") + dlerror()}};
    return {{true, "reader", "libpq.so.5 loads; the POST below reads the tables"}};
  }
  switch (DatabaseFileKind(target.database)) {
    case FileKind::kMissing:
      return {{false, "database", "cannot open " + target.database + " (QUILMARO_DB): " +
                                      std::strerror(errno)}};
    case FileKind::kAccess:
      return CheckAccess(target, measures);
    case FileKind::kSqlite:
      return CheckSqlite(target, measures);
    case FileKind::kNotRegular:
      return {{false, "database", target.database + " is not a regular file (a FIFO, a device, "
                                                     "a folder): the program refuses to read it"}};
    case FileKind::kOther:
      break;
  }
  return {{false, "database", target.database + " is neither a SQLite database nor an Access file"}};
}
