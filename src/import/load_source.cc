#include "import/load_source.h"

#include <fstream>
#include <sstream>

#include "storage/schema.h"
#include "storage/sqlite/collation.h"
#include "platform/failure.h"
#include "storage/file_kind.h"

void Exec(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    ImportError error{message ? message : sqlite3_errmsg(db)};
    sqlite3_free(message);
    throw error;
  }
}

std::string Quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    out.push_back(c);
    if (c == '\'') out.push_back('\'');
  }
  return out + "'";
}

long long CountRows(sqlite3* db, const std::string& table) {
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, ("SELECT count(*) FROM main." + table).c_str(), -1, &stmt, nullptr);
  long long rows = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : 0;
  sqlite3_finalize(stmt);
  return rows;
}

namespace {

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
void CopyAttached(sqlite3* db, const std::string& source, const TableProgress& progress) {
  for (const TableColumns& t : StudentHoursTables()) {
    std::string columns;
    for (const char* c : t.columns) {
      if (!HasColumn(db, t.table, c)) {
        bool table_exists = false;
        for (const char* any : t.columns) table_exists = table_exists || HasColumn(db, t.table, any);
        throw ImportError{source + " lacks the " +
                          (table_exists ? "column " + std::string(t.table) + "." + c
                                        : "table " + std::string(t.table))};
      }
      columns += (columns.empty() ? "" : ", ") + std::string(c);
    }
    Exec(db, "INSERT INTO main." + std::string(t.table) + " (" + columns + ") SELECT " +
                 columns + " FROM src." + t.table);
    progress(t.table, CountRows(db, t.table));
  }
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ImportError{"cannot read " + path};
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

void LoadSource(sqlite3* db, const std::string& source, const TableProgress& progress) {
  switch (DatabaseFileKind(source)) {
    case FileKind::kMissing:
      throw ImportError{"cannot open " + source};
    case FileKind::kAccess:
      try {
        LoadAccessDatabase(source, db, progress);
      } catch (const Failure& failure) {
        throw ImportError{failure.description()};
      }
      return;
    case FileKind::kSqlite:
      Exec(db, "ATTACH " + Quote("file:" + source + "?mode=ro") + " AS src");
      break;
    case FileKind::kNotRegular:  // a script piped in (/dev/stdin, a FIFO)
    case FileKind::kOther: {
      // A SQL script: run it in a scratch database and copy from there.
      std::string script = ReadWholeFile(source);
      if (script.find("CREATE TABLE") == std::string::npos &&
          script.find("create table") == std::string::npos)
        throw ImportError{source + " is neither an Access file, a SQLite database nor a SQL script"};
      Exec(db, "ATTACH 'file:quilmaro_import_src?mode=memory&cache=shared' AS src");
      sqlite3* scratch = nullptr;
      sqlite3_open_v2("file:quilmaro_import_src?mode=memory&cache=shared", &scratch,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI, nullptr);
      RegisterGeneralCollation(scratch);
      try {
        Exec(scratch, script);
      } catch (const ImportError& error) {
        sqlite3_close(scratch);
        throw ImportError{source + ": " + error.message};
      }
      CopyAttached(db, source, progress);
      sqlite3_close(scratch);
      return;
    }
  }
  CopyAttached(db, source, progress);
}

