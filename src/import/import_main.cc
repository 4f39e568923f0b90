// quilmaro-import SOURCE TARGET: builds the program's SQLite database from an
// Access file, another SQLite database or a SQL script of the same tables.
// TARGET is replaced atomically: written beside it under a temporary name and
// renamed, so readers see the old database or the new one, never a mix, and a
// failed import leaves the old one in place. A TARGET that is a PostgreSQL
// URI gets the same guarantee from one transaction. Which engine reads the
// source and which writes the target is the backend table's to say.
//
// A run ends in one line on standard error, its result, for the journal:
// "Done: ..." or "quilmaro-import: ...". Progress goes to a terminal only.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "import/file_owner.h"
#include "import/import_error.h"
#include "platform/failure.h"
#include "storage/backends.h"
#include "storage/import.h"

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

// Where the result line says the rows went, before the target tells: a
// file by its path, a server by its kind alone (its URI may hold a password).
std::string Where(const Backend& backend, const std::string& target) {
  return backend.names_file ? target : std::string("the ") + backend.name + " database";
}

Outcome Import(const Options& options) {
  const std::string& source = options.source;
  const std::string& target = options.target;
  const Backend& from = BackendFor(source);
  const Backend& into = BackendFor(target);
  Outcome outcome;
  outcome.where = Where(into, target);
  if (!from.import_from)
    throw ImportError{std::string("the source is ") + from.described +
                      ", which quilmaro-import does not read: give it an Access file, a "
                      "SQLite database or a SQL script"};
  if (!into.import_into)
    throw ImportError{target + " is " + into.described +
                      ", which quilmaro-import never replaces: give it the SQLite "
                      "database or the PostgreSQL URI that the program reads"};
  std::unique_ptr<ImportCopy> copy = NewImportCopy();
  if (options.progress) std::fprintf(stderr, "Reading %s\n", source.c_str());
  from.import_from(source, *copy, [&](const std::string& table, long long rows) {
    if (options.progress) std::fprintf(stderr, "  %-22s %8lld rows\n", table.c_str(), rows);
    outcome.rows += rows;
    outcome.tables += (outcome.tables.empty() ? "" : ", ") + table + " " + std::to_string(rows);
  });
  const long long students = copy->Rows("alumno");
  if (students == 0)
    throw ImportError{source + " holds no students (" + std::to_string(outcome.rows) +
                      " rows in the 7 tables): an empty source is never imported"};
  ImportHooks hooks;
  hooks.before_replace = [&](const std::string& where, long long held) {
    outcome.where = where;
    RefuseShrinking(options, where, students, held);
    if (options.progress)
      std::fprintf(stderr, "Writing %s%s\n", where.c_str(),
                   into.names_file ? "" : ", in one transaction");
  };
  hooks.prepare_file = SetOwnerAndMode;
  outcome.where = into.import_into(*copy, target, hooks);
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
  std::string where =
      options.target.empty() ? "the database" : Where(BackendFor(options.target), options.target);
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
