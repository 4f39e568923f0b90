// quilmaro-import SOURCE TARGET: builds the program's SQLite database from an
// Access file, another SQLite database or a SQL script of the same tables.
// TARGET is replaced atomically: written beside it under a temporary name and
// renamed, so readers see the old database or the new one, never a mix, and a
// failed import leaves the old one in place. A TARGET that is a PostgreSQL
// URI gets the same guarantee from one transaction (postgres_target.h).
//
// A run ends in one line on standard error, its result, for the journal:
// "Done: ..." or "quilmaro-import: ...". Progress goes to a terminal only.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "storage/schema.h"
#include "import/file_owner.h"
#include "import/load_source.h"
#include "storage/postgres/postgres_target.h"
#include "storage/sqlite/collation.h"
#include "platform/failure.h"
#include "storage/file_kind.h"
#include "storage/postgres/postgres_engine.h"

namespace {

struct Options {
  std::string source, target;
  bool allow_shrink = false;
  bool progress = false;  // standard error is a terminal
};

struct Outcome {
  long long rows = 0;
  std::string tables;  // "alumno 219, registro 398, ..."
  std::string where;   // the target, as the result line names it
};

// The students of the database about to be replaced; 0 where there is none
// to compare with (no file, not SQLite, not the program's tables).
long long StudentsIn(const std::string& target) {
  if (DatabaseFileKind(target) != FileKind::kSqlite) return 0;
  sqlite3* db = nullptr;
  long long students = 0;
  if (sqlite3_open_v2(("file:" + target + "?mode=ro").c_str(), &db,
                      SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) == SQLITE_OK)
    students = CountRows(db, "alumno");
  sqlite3_close(db);
  return students;
}

// An import must not take away what the office still has: an empty source
// (a blank export, the wrong file) never replaces a database, and one with
// fewer than half the students of the database it replaces (a partial
// export, another year's file) only with --allow-shrink.
void RefuseShrinking(const Options& options, const std::string& where, long long students,
                     long long held) {
  if (options.allow_shrink || students * 2 >= held) return;
  throw ImportError{options.source + " holds " + std::to_string(students) +
                    (students == 1 ? " student" : " students") + ", fewer than half of the " +
                    std::to_string(held) + " in " + where +
                    "; if the office did remove them, import once with --allow-shrink"};
}

Outcome Import(const Options& options) {
  const std::string& source = options.source;
  const std::string& target = options.target;
  Outcome outcome;
  outcome.where = IsPostgresUri(target) ? "the PostgreSQL database" : target;
  sqlite3* db = nullptr;
  sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI, nullptr);
  RegisterGeneralCollation(db);
  std::string temporary = target + ".tmp-" + std::to_string(getpid());
  try {
    CreateStudentHoursSchema(db);
    if (options.progress) std::fprintf(stderr, "Reading %s\n", source.c_str());
    LoadSource(db, source, [&](const std::string& table, long long rows) {
      if (options.progress) std::fprintf(stderr, "  %-22s %8lld rows\n", table.c_str(), rows);
      outcome.rows += rows;
      outcome.tables += (outcome.tables.empty() ? "" : ", ") + table + " " + std::to_string(rows);
    });
    const long long students = CountRows(db, "alumno");
    if (students == 0)
      throw ImportError{source + " holds no students (" + std::to_string(outcome.rows) +
                        " rows in the 7 tables): an empty source is never imported"};
    if (IsPostgresUri(target)) {
      outcome.where =
          WritePostgresTarget(db, target, [&](const std::string& where, long long held) {
            outcome.where = where;
            RefuseShrinking(options, where, students, held);
            if (options.progress)
              std::fprintf(stderr, "Writing %s, in one transaction\n", where.c_str());
          });
    } else {
      RefuseShrinking(options, target, students, StudentsIn(target));
      if (options.progress) std::fprintf(stderr, "Writing %s\n", target.c_str());
      unlink(temporary.c_str());
      Exec(db, "VACUUM INTO " + Quote(temporary));
      // VACUUM INTO leaves the copy unsynced; make it durable before it
      // replaces the old database.
      if (FILE* f = std::fopen(temporary.c_str(), "rb")) {
        fsync(fileno(f));
        std::fclose(f);
      }
      SetOwnerAndMode(target, temporary);
      if (rename(temporary.c_str(), target.c_str()) != 0)
        throw ImportError{"cannot replace " + target + ": " + std::strerror(errno)};
    }
  } catch (...) {
    unlink(temporary.c_str());
    sqlite3_close(db);
    throw;
  }
  sqlite3_close(db);
  return outcome;
}

// The result line: one line whatever the messages held.
void WriteResult(std::string line) {
  for (char& c : line)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  line.push_back('\n');
  std::fputs(line.c_str(), stderr);
}

// An argument left empty, most often by the import service's settings file.
std::string EmptyArgument(const char* what, const char* setting, const char* use) {
  return std::string("the ") + what + " is empty (an empty argument); the import service takes "
         "it from " + setting + " in " QUILMARO_DEFAULT_FILE ": set it there to " + use;
}

constexpr char kUsage[] =
    "usage: quilmaro-import [--allow-shrink] SOURCE TARGET.db\n"
    "       quilmaro-import [--allow-shrink] SOURCE postgresql://USER@HOST/DATABASE\n"
    "SOURCE: an Access file (.mdb, .accdb), a SQLite database or a SQL script\n"
    "holding the student hours tables. TARGET is replaced atomically; a TARGET\n"
    "that exists keeps its mode and group. A SOURCE without students is refused,\n"
    "and one with fewer than half the students of TARGET unless --allow-shrink.\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("quilmaro-import %s\n", QUILMARO_VERSION);
    return 0;
  }
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  Options options;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--allow-shrink") == 0)
      options.allow_shrink = true;
    else
      paths.push_back(argv[i]);
  }
  if (paths.size() != 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  options.source = paths[0];
  options.target = paths[1];
  options.progress = isatty(STDERR_FILENO);
  std::string where = options.target.empty()          ? "the database"
                      : IsPostgresUri(options.target) ? "the PostgreSQL database"
                                                      : options.target;
  auto start = std::chrono::steady_clock::now();
  try {
    if (options.source.empty())
      throw ImportError{EmptyArgument("source", "QUILMARO_IMPORT_SOURCE", "the office's Access file")};
    if (options.target.empty())
      throw ImportError{EmptyArgument("target", "QUILMARO_IMPORT_TARGET", "the database the program reads")};
    Outcome outcome = Import(options);
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.2f",
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    WriteResult("Done: " + std::to_string(outcome.rows) + " rows in 7 tables, " + seconds +
                " s, from " + options.source + " into " + outcome.where + " (" + outcome.tables +
                ")");
    return 0;
  } catch (const ImportError& error) {
    WriteResult("quilmaro-import: " + error.message + " (" + where + " left as it was)");
  } catch (const Failure& failure) {
    WriteResult("quilmaro-import: " + failure.description() + " (" + where + " left as it was)");
  }
  return 1;
}
