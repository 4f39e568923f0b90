// quilmaro-import SOURCE TARGET: builds the program's SQLite database from an
// Access file, another SQLite database or a SQL script of the same tables.
// TARGET is replaced atomically: written beside it under a temporary name and
// renamed, so readers see the old database or the new one, never a mix, and a
// failed import leaves the old one in place. A TARGET that is a PostgreSQL
// URI gets the same guarantee from one transaction (postgres_target.h).
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "hours_query/schema.h"
#include "import/postgres_target.h"
#include "platform/collation.h"
#include "platform/failure.h"
#include "storage/access/access_reader.h"
#include "storage/file_kind.h"
#include "storage/postgres/postgres_engine.h"

namespace {

// Errors here are for a person at a terminal, so they carry plain text.
struct ImportError {
  std::string message;
};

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

void Load(sqlite3* db, const std::string& source, const TableProgress& progress) {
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

// A database that replaces another keeps its mode, owner and group: the
// web server's user reads it through them (0640 root:www-data, say), and
// the new file would otherwise have the importer's user and umask. A
// change the importer may not make fails the import, which leaves the old
// database in place.
void KeepAccessOf(const std::string& target, const std::string& temporary) {
  struct stat old_file, new_file;
  if (stat(target.c_str(), &old_file) != 0 || stat(temporary.c_str(), &new_file) != 0) return;
  if ((old_file.st_uid != new_file.st_uid || old_file.st_gid != new_file.st_gid) &&
      chown(temporary.c_str(), old_file.st_uid, old_file.st_gid) != 0)
    throw ImportError{"cannot give the new database the owner and group of " + target + " (" +
                      std::to_string(old_file.st_uid) + ":" + std::to_string(old_file.st_gid) +
                      "): " + std::strerror(errno) + "; run the import as its owner"};
  if (chmod(temporary.c_str(), old_file.st_mode & 07777) != 0)
    throw ImportError{"cannot give the new database the mode of " + target + ": " +
                      std::strerror(errno)};
}

void Import(const std::string& source, const std::string& target) {
  auto start = std::chrono::steady_clock::now();
  sqlite3* db = nullptr;
  sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI, nullptr);
  RegisterGeneralCollation(db);
  std::string temporary = target + ".tmp-" + std::to_string(getpid());
  try {
    CreateStudentHoursSchema(db);
    std::fprintf(stderr, "Reading %s\n", source.c_str());
    long long total = 0;
    Load(db, source, [&](const std::string& table, long long rows) {
      std::fprintf(stderr, "  %-22s %8lld rows\n", table.c_str(), rows);
      total += rows;
    });
    if (IsPostgresUri(target)) {
      WritePostgresTarget(db, target);
    } else {
      std::fprintf(stderr, "Writing %s\n", target.c_str());
      unlink(temporary.c_str());
      Exec(db, "VACUUM INTO " + Quote(temporary));
      // VACUUM INTO leaves the copy unsynced; make it durable before it
      // replaces the old database.
      if (FILE* f = std::fopen(temporary.c_str(), "rb")) {
        fsync(fileno(f));
        std::fclose(f);
      }
      KeepAccessOf(target, temporary);
      if (rename(temporary.c_str(), target.c_str()) != 0)
        throw ImportError{"cannot replace " + target + ": " + std::strerror(errno)};
    }
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::fprintf(stderr, "Done: %lld rows in 7 tables, %.2f s\n", total, seconds);
  } catch (...) {
    unlink(temporary.c_str());
    sqlite3_close(db);
    throw;
  }
  sqlite3_close(db);
}

}  // namespace

constexpr char kUsage[] =
    "usage: quilmaro-import SOURCE TARGET.db\n"
    "       quilmaro-import SOURCE postgresql://USER@HOST/DATABASE\n"
    "SOURCE: an Access file (.mdb, .accdb), a SQLite database or a SQL script\n"
    "holding the student hours tables. TARGET is replaced atomically; a TARGET\n"
    "that exists keeps its mode, owner and group.\n";

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("quilmaro-import %s\n", QUILMARO_VERSION);
    return 0;
  }
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc != 3) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  try {
    Import(argv[1], argv[2]);
  } catch (const ImportError& error) {
    std::fprintf(stderr, "quilmaro-import: %s\n", error.message.c_str());
    return 1;
  } catch (const Failure& failure) {
    std::fprintf(stderr, "quilmaro-import: %s\n", failure.description().c_str());
    return 1;
  }
  return 0;
}
