// The importer's working copy and SQLite's part in an import: a SQLite
// database or a SQL script as a source, a SQLite file as a target.
#include "storage/sqlite/sqlite_import.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/failure.h"
#include "storage/sqlite/sqlite_row.h"
#include "storage/schema.h"
#include "storage/sqlite/sqlite_schema.h"
#include "storage/sqlite/collation.h"

namespace {

// Runs sql on db; a failure with SQLite's code and message when it fails.
void Exec(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    Failure failure(sqlite3_errcode(db), message ? message : sqlite3_errmsg(db));
    sqlite3_free(message);
    throw failure;
  }
}

// SQL text literal.
std::string Quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    out.push_back(c);
    if (c == '\'') out.push_back('\'');
  }
  return out + "'";
}

// Rows of one table of db's main schema.
long long CountRows(sqlite3* db, const std::string& table) {
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, ("SELECT count(*) FROM main." + table).c_str(), -1, &stmt, nullptr);
  long long rows = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : 0;
  sqlite3_finalize(stmt);
  return rows;
}

class SqliteImportCopy : public ImportCopy {
 public:
  SqliteImportCopy() {
    sqlite3_open_v2(":memory:", &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI, nullptr);
    RegisterGeneralCollation(db_);
    try {
      CreateStudentHoursSchema(db_);
    } catch (...) {
      sqlite3_close(db_);
      throw;
    }
  }
  ~SqliteImportCopy() override { sqlite3_close(db_); }

  long long Rows(const std::string& table) override { return CountRows(db_, table); }

  void ReadRows(const TableColumns& table,
                const std::function<bool(const std::vector<Value>& values)>& row) override {
    std::string columns;
    for (const char* c : table.columns) columns += (columns.empty() ? "" : ", ") + std::string(c);
    sqlite3_stmt* stmt = nullptr;
    std::string select = "SELECT " + columns + " FROM main." + table.table;
    if (sqlite3_prepare_v2(db_, select.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
      throw Failure(sqlite3_errcode(db_), sqlite3_errmsg(db_));
    std::vector<Value> values(table.columns.size());
    int rc = SQLITE_DONE;
    bool more = true;
    while (more && (rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      for (int i = 0; i < static_cast<int>(values.size()); ++i) {
        switch (sqlite3_column_type(stmt, i)) {
          case SQLITE_NULL: values[i] = Null(); break;
          case SQLITE_INTEGER: values[i] = static_cast<int64_t>(sqlite3_column_int64(stmt, i)); break;
          case SQLITE_FLOAT: values[i] = sqlite3_column_double(stmt, i); break;
          default: {
            const char* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
            values[i] = std::string(text ? text : "", sqlite3_column_bytes(stmt, i));
          }
        }
      }
      more = row(values);
    }
    sqlite3_finalize(stmt);
    if (more && rc != SQLITE_DONE)
      throw Failure(rc, std::string("reading ") + table.table + ": " + sqlite3_errstr(rc));
  }

  sqlite3* db() { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

bool HasColumn(sqlite3* db, const std::string& table, const std::string& column) {
  sqlite3_stmt* stmt = nullptr;
  bool found = false;
  if (sqlite3_prepare_v2(db, ("PRAGMA src.table_info(" + Quote(table) + ")").c_str(), -1, &stmt,
                         nullptr) == SQLITE_OK) {
    while (sqlite3_step(stmt) == SQLITE_ROW)
      if (sqlite3_stricmp(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)),
                          column.c_str()) == 0)
        found = true;
  }
  sqlite3_finalize(stmt);
  return found;
}

// Copies the seven tables from the attached database "src", naming the
// first table or column that it lacks.
void CopyAttached(sqlite3* db, const std::string& source, const ImportProgress& progress) {
  for (const TableColumns& t : StudentHoursTables()) {
    std::string columns;
    for (const char* c : t.columns) {
      if (!HasColumn(db, t.table, c)) {
        bool table_exists = false;
        for (const char* any : t.columns) table_exists = table_exists || HasColumn(db, t.table, any);
        throw Failure(kNotConfiguredCode,
                      source + " lacks the " +
                          (table_exists ? "column " + std::string(t.table) + "." + c
                                        : "table " + std::string(t.table)));
      }
      columns += (columns.empty() ? "" : ", ") + std::string(c);
    }
    Exec(db, "INSERT INTO main." + std::string(t.table) + " (" + columns + ") SELECT " +
                 columns + " FROM src." + t.table);
    progress(t.table, CountRows(db, t.table));
  }
}

// With stdio rather than a stream: quilmaro.exe links this file whole, and
// the streams would bring their start-up into every request.
std::string ReadWholeFile(const std::string& path) {
  FILE* in = std::fopen(path.c_str(), "rb");
  if (!in) throw Failure(kNotConfiguredCode, "cannot read " + path + ": " + std::strerror(errno));
  std::string text;
  char buffer[65536];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, in)) > 0;) text.append(buffer, n);
  bool failed = std::ferror(in);
  std::fclose(in);
  if (failed) throw Failure(kNotConfiguredCode, "cannot read " + path + ": " + std::strerror(errno));
  return text;
}

// The students of the database about to be replaced; 0 where there is none
// to compare with (no file, not SQLite, not the program's tables).
long long StudentsIn(const std::string& target) {
  if (!IsSqliteFile(ProbeDatabaseFile(target))) return 0;
  sqlite3* db = nullptr;
  long long students = 0;
  if (sqlite3_open_v2(("file:" + target + "?mode=ro").c_str(), &db,
                      SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) == SQLITE_OK)
    students = CountRows(db, "alumno");
  sqlite3_close(db);
  return students;
}

// The temporary file, made empty here rather than by VACUUM INTO, whose
// failure to create it says only "unable to open database": the system's
// reason (a read-only file system, a folder it may not write) is the cause
// the administrator needs, and a relative target is named as one, since
// the service's working folder is not the one it was written for.
void CreateEmpty(const std::string& target, const std::string& temporary) {
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd >= 0) {
    close(fd);
    return;
  }
  const int error = errno;
  std::string why = "cannot write the new database " + temporary + " beside " + target + ": " +
                    std::strerror(error);
  if (!target.empty() && target[0] != '/') {
    char cwd[4096];
    why += "; " + target + " is a relative path, taken from the working folder " +
           (getcwd(cwd, sizeof cwd) ? std::string(cwd) : std::string("(unknown)")) +
           ": give the absolute path of the database the program reads";
  }
  throw Failure(kNotConfiguredCode, why);
}

}  // namespace

std::unique_ptr<ImportCopy> NewImportCopy() { return std::make_unique<SqliteImportCopy>(); }

sqlite3* ImportCopyHandle(ImportCopy& copy) { return static_cast<SqliteImportCopy&>(copy).db(); }

// A SQLite database is attached and copied; anything else that no row
// recognises is taken for a SQL script.
void ImportSqliteSource(const std::string& source, ImportCopy& copy,
                        const ImportProgress& progress) {
  sqlite3* db = ImportCopyHandle(copy);
  DatabaseFile file = ProbeDatabaseFile(source);
  if (file.state == DatabaseFile::kMissing)
    throw Failure(kNotConfiguredCode,
                  "cannot open " + source + ": " + std::strerror(file.error));
  if (IsSqliteFile(file)) {
    Exec(db, "ATTACH " + Quote("file:" + source + "?mode=ro") + " AS src");
    CopyAttached(db, source, progress);
    return;
  }
  // Anything else (a script piped in from /dev/stdin or a FIFO, a file of
  // text) is a SQL script: run it in a scratch database and copy from there.
  std::string script = ReadWholeFile(source);
  if (script.find("CREATE TABLE") == std::string::npos &&
      script.find("create table") == std::string::npos)
    throw Failure(kNotConfiguredCode,
                  source + " is neither an Access file, a SQLite database nor a SQL script");
  Exec(db, "ATTACH 'file:quilmaro_import_src?mode=memory&cache=shared' AS src");
  sqlite3* scratch = nullptr;
  sqlite3_open_v2("file:quilmaro_import_src?mode=memory&cache=shared", &scratch,
                  SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI, nullptr);
  RegisterGeneralCollation(scratch);
  try {
    Exec(scratch, script);
  } catch (const Failure& failure) {
    sqlite3_close(scratch);
    throw Failure(failure.code(), source + ": " + failure.description());
  }
  CopyAttached(db, source, progress);
  sqlite3_close(scratch);
}

// Written beside the target under a temporary name and renamed, so readers
// see the old database or the new one, never a mix, and a failure leaves the
// old one in place.
std::string ImportIntoSqlite(ImportCopy& copy, const std::string& target,
                             const ImportHooks& hooks) {
  hooks.before_replace(target, StudentsIn(target));
  std::string temporary = target + ".tmp-" + std::to_string(getpid());
  try {
    unlink(temporary.c_str());
    CreateEmpty(target, temporary);
    // The importer's mark in the header, which VACUUM INTO carries over:
    // the package's purge removes the databases that hold it, and leaves
    // every other file of the folder.
    Exec(ImportCopyHandle(copy), "PRAGMA main.application_id = " + std::to_string(kImportedApplicationId));
    Exec(ImportCopyHandle(copy), "VACUUM INTO " + Quote(temporary));
    // VACUUM INTO leaves the copy unsynced; make it durable before it
    // replaces the old database.
    if (FILE* f = std::fopen(temporary.c_str(), "rb")) {
      fsync(fileno(f));
      std::fclose(f);
    }
    hooks.prepare_file(target, temporary);
    if (rename(temporary.c_str(), target.c_str()) != 0)
      throw Failure(errno, "cannot replace " + target + ": " + std::strerror(errno));
  } catch (...) {
    unlink(temporary.c_str());
    throw;
  }
  return target;
}
