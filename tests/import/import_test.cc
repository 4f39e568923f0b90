// quilmaro-import on Access files: the sample converted with a summary on
// standard error; bad files refused with a message that names the fault and
// a non-zero exit; and the target replaced whole or not at all.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <regex>
#include <tuple>

#include "storage/sqlite/collation.h"
#include "storage/access_fixtures.h"
#include "support/run_cgi.h"

namespace {

using namespace access_fixtures;

struct ImportResult {
  int exit_status = -1;
  int signal = 0;
  std::string err;  // standard error
};

ImportResult Import(const std::string& source, const std::string& target,
                    const std::vector<std::string>& options = {}) {
  int err_pipe[2];
  if (pipe(err_pipe) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid == 0) {
    dup2(err_pipe[1], 2);
    close(err_pipe[0]);
    close(err_pipe[1]);
    std::string program = QuilmaroImport();
    std::vector<const char*> argv = {program.c_str()};
    for (const std::string& option : options) argv.push_back(option.c_str());
    argv.push_back(source.c_str());
    argv.push_back(target.c_str());
    argv.push_back(nullptr);
    execv(program.c_str(), const_cast<char* const*>(argv.data()));
    _exit(127);
  }
  close(err_pipe[1]);
  ImportResult result;
  char buffer[4096];
  for (ssize_t n; (n = read(err_pipe[0], buffer, sizeof buffer)) > 0;) result.err.append(buffer, n);
  close(err_pipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

long long Count(const std::string& db_path, const std::string& table) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  RegisterGeneralCollation(db);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, ("SELECT count(*) FROM " + table).c_str(), -1, &stmt, nullptr);
  long long rows = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : -1;
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rows;
}

TEST(ImportAccess, ConvertsTheSampleAndSummarisesIt) {
  TempDir dir;
  std::string target = dir.File("ssc.db");
  ImportResult result = Import(FixturePath("ssc-sample.mdb"), target);
  ASSERT_EQ(result.exit_status, 0) << result.err;
  const std::vector<std::pair<std::string, long long>> tables = {
      {"alumno", 219},      {"registro", 398},           {"proyecto", 320},
      {"institucion", 31},  {"registro_academico", 265}, {"proyecto_academico", 185},
      {"institucion_academica", 16}};
  std::string counts;
  for (const auto& [table, rows] : tables) {
    EXPECT_EQ(Count(target, table), rows) << table;
    counts += (counts.empty() ? "" : ", ") + table + " " + std::to_string(rows);
  }
  // One line, for the journal: what was read, from where, into where.
  EXPECT_TRUE(std::regex_match(
      result.err, std::regex("Done: 1434 rows in 7 tables, [0-9]+\\.[0-9]{2} s, from " +
                             FixturePath("ssc-sample.mdb") + " into " + target + " \\(" + counts +
                             "\\)\n")))
      << result.err;
  // At a terminal, each table also shows as it is read.
  const std::string command = "script -qec '" + QuilmaroImport() + " " +
                              FixturePath("ssc-sample.mdb") + " " + target + "' /dev/null";
  std::string shown;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) shown.append(buffer, n);
    EXPECT_EQ(pclose(pipe), 0);
  }
  EXPECT_NE(shown.find("Reading " + FixturePath("ssc-sample.mdb") +
                       "\r\n  alumno                      219 rows\r\n"),
            std::string::npos)
      << shown;
  EXPECT_NE(shown.find("\r\nDone: 1434 rows in 7 tables"), std::string::npos) << shown;
  // Only the target is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            1);
}

struct BadSource {
  const char* name;
  std::function<void(const std::string& path)> make;
  std::string message;  // after "quilmaro-import: " and before the end of the line
};

void Write(const std::string& path, const std::string& bytes) { WriteFile(path, bytes); }

// The program's schema alone: the seven tables, no row.
std::string SchemaScript() {
  return ReadFileBytes(FixturePath("") + "/../../schema/sqlite.sql");
}

// The Access sample with every row of its tables deleted, as Access marks
// a deleted row (bit 0x4000 of its offset on the data page), and each
// table's row count (offset 16 of its definition page) set to 0. The
// catalog, MSysObjects (definition page 2), keeps its rows. The file has
// 4096-byte pages; a data page begins 01 01, names its table's definition
// page at offset 4 and counts its rows at offset 12, their offsets after.
std::string EmptiedMdb() {
  std::string mdb = SampleMdb();
  const size_t page = 4096;
  auto u16 = [&](size_t at) {
    return static_cast<unsigned>(static_cast<unsigned char>(mdb[at])) |
           static_cast<unsigned>(static_cast<unsigned char>(mdb[at + 1])) << 8;
  };
  auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
  const size_t pages = mdb.size() / page;
  for (size_t p = 1; p < pages; ++p) {
    size_t at = p * page;
    if (mdb[at] != 1 || mdb[at + 1] != 1) continue;
    size_t definition = u32(at + 4);
    if (definition >= pages || mdb[definition * page] != 2 || definition == 2) continue;
    for (unsigned row = 0, rows = u16(at + 12); row < rows; ++row) mdb[at + 14 + 2 * row + 1] |= 0x40;
    for (int i = 0; i < 4; ++i) mdb[definition * page + 16 + i] = 0;
  }
  return mdb;
}

// The sample script with only the first n students of alumno kept.
std::string SampleKeepingStudents(int n) {
  return ReadFileBytes(FixturePath("ssc-sample.sql")) +
         "\nDELETE FROM alumno WHERE rowid NOT IN (SELECT rowid FROM alumno ORDER BY rowid LIMIT " +
         std::to_string(n) + ");\n";
}

// Each bad source fails with its message, and the database that the target
// already held stays as it was, byte for byte, with no file left beside it.
TEST(ImportAccess, BadSourcesFailAndLeaveTheOldDatabase) {
  TempDir dir;
  std::string target = dir.File("ssc.db");
  ASSERT_EQ(Import(FixturePath("ssc-sample.sql"), target).exit_status, 0);
  const std::string before = ReadFileBytes(target);
  struct stat old_file = {};
  stat(target.c_str(), &old_file);

  auto path_of = [&](const char* name) { return dir.File(name); };
  const std::vector<BadSource> cases = {
      {"truncated.mdb", [](auto& p) { Write(p, SampleMdb().substr(0, 100000)); },
       "Unrecognized database format '" + path_of("truncated.mdb") +
           "': the file is truncated or damaged (100000 bytes, not a whole number of 4096-byte "
           "pages)."},
      {"last-page-missing.mdb",
       [](auto& p) { Write(p, SampleMdb().substr(0, SampleMdb().size() - 4096)); },
       "Unrecognized database format '" + path_of("last-page-missing.mdb") +
           "': table 'institucion_academica' holds 16 rows but 0 could be read; the file is "
           "damaged or is being written. Compacting it in Access may repair it."},
      {"noise-after-header.mdb", [](auto& p) { Write(p, AccessHeaderThenNoise()); },
       "Unrecognized database format '" + path_of("noise-after-header.mdb") +
           "': its list of tables cannot be read; the file is damaged."},
      {"no-registro.mdb", [](auto& p) { Write(p, WithoutRegistro()); },
       "The Access database '" + path_of("no-registro.mdb") + "' has no table 'registro'."},
      {"no-horas.mdb", [](auto& p) { Write(p, WithoutRegistroHoras()); },
       "The table 'registro' of the Access database '" + path_of("no-horas.mdb") +
           "' has no column 'horas'."},
      {"libmdb-crashes.mdb", [](auto& p) { Write(p, CrashingLibmdb()); },
       "Unrecognized database format '" + path_of("libmdb-crashes.mdb") +
           "': reading it stopped"},
      {"random.mdb", [](auto& p) { Write(p, RandomBytes(50000, 9)); },
       path_of("random.mdb") + " is neither an Access file, a SQLite database nor a SQL script"},
      {"unrelated-sqlite.mdb", WriteUnrelatedSqlite,
       path_of("unrelated-sqlite.mdb") + " lacks the table alumno"},
      // The seven tables without a row, as a script and as a database.
      {"empty.sql", [](auto& p) { Write(p, SchemaScript()); },
       path_of("empty.sql") + " holds no students (0 rows in the 7 tables): an empty source is "
                              "never imported"},
      {"empty.db", [](auto& p) { ExecSql(p, SchemaScript()); },
       path_of("empty.db") + " holds no students (0 rows in the 7 tables)"},
      {"empty.mdb", [](auto& p) { Write(p, EmptiedMdb()); },
       path_of("empty.mdb") + " holds no students (0 rows in the 7 tables)"},
      // Hours without the students they belong to show nobody either.
      {"no-students.sql",
       [](auto& p) { Write(p, ReadFileBytes(FixturePath("ssc-sample.sql")) + "DELETE FROM alumno;"); },
       path_of("no-students.sql") + " holds no students (1215 rows in the 7 tables)"},
      {"shrunk.sql", [](auto& p) { Write(p, SampleKeepingStudents(109)); },
       path_of("shrunk.sql") + " holds 109 students, fewer than half of the 219 in " + target +
           "; if the office did remove them, import once with --allow-shrink"},
  };
  for (const BadSource& bad : cases) {
    SCOPED_TRACE(bad.name);
    bad.make(dir.File(bad.name));
    ImportResult result = Import(dir.File(bad.name), target);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err.rfind("quilmaro-import: " + bad.message, 0), 0u) << result.err;
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
    EXPECT_NE(result.err.find("(" + target + " left as it was)\n"), std::string::npos)
        << result.err;
    EXPECT_EQ(ReadFileBytes(target), before);
    struct stat now = {};
    stat(target.c_str(), &now);
    EXPECT_EQ(now.st_ino, old_file.st_ino);
    std::filesystem::remove(dir.File(bad.name));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                            std::filesystem::directory_iterator()),
              1);
  }
}

// Fewer than half the students of the database replaced is refused, at
// any step (the last import is the measure), unless --allow-shrink; more
// than half, or more than before, replaces it. The same from an Access file.
TEST(ImportGuard, AShrinkPastHalfNeedsAllowShrink) {
  TempDir dir;
  const std::string target = dir.File("ssc.db");
  ASSERT_EQ(Import(FixturePath("ssc-sample.sql"), target).exit_status, 0);
  struct Step {
    int students;  // kept of the sample's 219; 0 for the whole Access sample
    std::vector<std::string> options;
    int exit_status;
    long long students_after;
  } steps[] = {
      {110, {}, 0, 110},  // 110 of 219: just over half
      {54, {}, 1, 110},   // 54 of 110: under half
      {54, {"--allow-shrink"}, 0, 54},
      {0, {}, 0, 219},  // the Access sample: more than before
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.students);
    std::string source = FixturePath("ssc-sample.mdb");
    if (step.students) {
      source = dir.File("keep" + std::to_string(step.students) + ".sql");
      WriteFile(source, SampleKeepingStudents(step.students));
    }
    const std::string before = ReadFileBytes(target);
    ImportResult result = Import(source, target, step.options);
    EXPECT_EQ(result.exit_status, step.exit_status) << result.err;
    EXPECT_EQ(Count(target, "alumno"), step.students_after);
    if (step.exit_status != 0) {
      EXPECT_EQ(ReadFileBytes(target), before);
      EXPECT_NE(result.err.find("holds 54 students, fewer than half of the 110 in " + target),
                std::string::npos)
          << result.err;
    }
  }
  // An Access file with far fewer students than the database it replaces.
  ExecSql(target,
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
          "INSERT INTO alumno (matricula, nombre_alumno) SELECT 800000 + i, 'Extra' FROM n");
  const std::string before = ReadFileBytes(target);
  ImportResult refused = Import(FixturePath("ssc-sample.mdb"), target);
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_NE(refused.err.find("holds 219 students, fewer than half of the 519 in "),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(ReadFileBytes(target), before);
  EXPECT_EQ(Import(FixturePath("ssc-sample.mdb"), target, {"--allow-shrink"}).exit_status, 0);
  EXPECT_EQ(Count(target, "alumno"), 219);
}

// An empty argument, as the import service passes an empty setting, names
// the setting and the file it comes from.
TEST(ImportGuard, AnEmptyArgumentNamesItsSettingAndFile) {
  TempDir dir;
  const std::string target = dir.File("ssc.db");
  ASSERT_EQ(Import(FixturePath("ssc-sample.sql"), target).exit_status, 0);
  const std::string before = ReadFileBytes(target);
  struct Case {
    std::string source, target, message;
  } cases[] = {
      {"", target,
       "quilmaro-import: the source is empty (an empty argument); the import service takes it "
       "from QUILMARO_IMPORT_SOURCE in /"},
      {FixturePath("ssc-sample.sql"), "",
       "quilmaro-import: the target is empty (an empty argument); the import service takes it "
       "from QUILMARO_IMPORT_TARGET in /"},
  };
  for (const Case& c : cases) {
    ImportResult result = Import(c.source, c.target);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err.rfind(c.message, 0), 0u) << result.err;
    EXPECT_NE(result.err.find("/default/quilmaro: set it there to "), std::string::npos)
        << result.err;
  }
  EXPECT_EQ(ReadFileBytes(target), before);
}

// What the importer can neither read nor write is refused before it touches
// anything: the office's Access file is its own, never replaced by a SQLite
// copy (the file and its folder are left as they were), and a PostgreSQL
// database is a target only, named without its URI, which may hold a
// password.
TEST(ImportGuard, AnAccessTargetOrAServerSourceIsRefused) {
  TempDir dir;
  const std::string mdb = dir.File("ssc.mdb");
  WriteFile(mdb, ReadFileBytes(FixturePath("ssc-sample.mdb")));
  const std::string target = dir.File("ssc.db");
  ASSERT_EQ(Import(FixturePath("ssc-sample.sql"), target).exit_status, 0);
  const std::string db_before = ReadFileBytes(target);
  const std::string secret_uri = "postgresql://importer:s3cret@localhost/ssc";
  struct Case {
    std::string source, target, line;
  } cases[] = {
      {FixturePath("ssc-sample.sql"), mdb,
       "quilmaro-import: " + mdb + " is an Access file, which quilmaro-import never replaces: "
       "give it the SQLite database or the PostgreSQL URI that the program reads (" + mdb +
       " left as it was)\n"},
      {secret_uri, target,
       "quilmaro-import: the source is a PostgreSQL database, which quilmaro-import does not "
       "read: give it an Access file, a SQLite database or a SQL script (" + target +
       " left as it was)\n"},
  };
  for (const Case& c : cases) {
    ImportResult result = Import(c.source, c.target);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, c.line);
    EXPECT_EQ(result.err.find("s3cret"), std::string::npos);
  }
  EXPECT_EQ(ReadFileBytes(mdb), ReadFileBytes(FixturePath("ssc-sample.mdb")));
  EXPECT_EQ(ReadFileBytes(target), db_before);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            2);
}

// A good import replaces the target by renaming a finished file over it: a
// reader that had the old database open goes on reading it whole.
TEST(ImportAccess, ReplacesTheTargetWhole) {
  TempDir dir;
  std::string target = dir.File("ssc.db");
  std::string smaller = dir.File("smaller.sql");
  WriteFile(smaller, ReadFileBytes(FixturePath("ssc-sample.sql")) +
                         "\nDELETE FROM registro WHERE rowid > 10;\n");
  ASSERT_EQ(Import(smaller, target).exit_status, 0);
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open_v2(target.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  RegisterGeneralCollation(reader);
  ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM alumno", nullptr, nullptr, nullptr),
            SQLITE_OK);
  struct stat old_file = {};
  stat(target.c_str(), &old_file);

  ASSERT_EQ(Import(FixturePath("ssc-sample.mdb"), target).exit_status, 0);
  struct stat new_file = {};
  stat(target.c_str(), &new_file);
  EXPECT_NE(new_file.st_ino, old_file.st_ino);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(reader, "SELECT count(*) FROM registro", -1, &stmt, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int64(stmt, 0), 10);  // the old database, whole
  sqlite3_finalize(stmt);
  sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(reader);
  EXPECT_EQ(Count(target, "registro"), 398);
}

// Every database the importer writes carries its mark in the header, from
// any source: the package's purge removes the files that carry it.
TEST(ImportTarget, EveryDatabaseCarriesTheImportersMark) {
  TempDir dir;
  const std::string first = dir.File("first.db"), second = dir.File("second.db");
  for (const auto& [source, target] : {std::pair{FixturePath("ssc-sample.sql"), first},
                                       std::pair{FixturePath("ssc-sample.mdb"), second},
                                       std::pair{first, dir.File("third.db")}}) {
    ASSERT_EQ(Import(source, target).exit_status, 0) << source;
    EXPECT_EQ(ReadFileBytes(target).substr(68, 4), "qlmr") << target;
  }
}

}  // namespace

namespace {

// The replaced database keeps what the web server reads it through, under
// any umask of the importer.
TEST(ImportTarget, KeepsTheModeOwnerAndGroupOfTheDatabaseItReplaces) {
  TempDir dir;
  const std::string db = dir.File("ssc.db");
  const std::string source = FixturePath("ssc-sample.sql");
  auto import_under = [&](const char* umask_value) {
    std::string command = "umask " + std::string(umask_value) + " && " + QuilmaroImport() + " " +
                          source + " " + db + " 2>/dev/null";
    return std::system(command.c_str());
  };
  ASSERT_EQ(import_under("022"), 0);
  const bool root = geteuid() == 0;
  // As root, an owner and group of another user's: the web server's, say.
  if (root) {
    ASSERT_EQ(chown(db.c_str(), 0, 33), 0);
  }
  for (mode_t mode : {0640, 0444, 0600}) {
    ASSERT_EQ(chmod(db.c_str(), mode), 0);
    for (const char* umask_value : {"077", "000"}) {
      ASSERT_EQ(import_under(umask_value), 0);
      struct stat st;
      ASSERT_EQ(stat(db.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, mode) << std::oct << mode << " under umask " << umask_value;
      if (root) {
        EXPECT_EQ(st.st_gid, 33u);
      }
      EXPECT_EQ(st.st_uid, root ? 0u : geteuid());
    }
  }
  // A new database takes the importer's umask, as any new file does.
  ASSERT_EQ(unlink(db.c_str()), 0);
  ASSERT_EQ(import_under("027"), 0);
  struct stat st;
  ASSERT_EQ(stat(db.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// A group the importer may not give is refused, and the old database stays.
TEST(ImportTarget, AnOwnerItCannotKeepFailsTheImport) {
  // Root makes a database of its own, then runs the importer as nobody.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a database another user owns";
  TempDir dir;
  const std::string db = dir.File("ssc.db");
  ASSERT_EQ(std::system((QuilmaroImport() + " " + FixturePath("ssc-sample.sql") + " " + db +
                         " 2>/dev/null").c_str()),
            0);
  ASSERT_EQ(chown(db.c_str(), 0, 0), 0);
  ASSERT_EQ(chmod(db.c_str(), 0644), 0);
  // nobody may write the folder, not give root's group to a file.
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
  std::string before = ReadFileBytes(db);
  std::string command = "setpriv --reuid=65534 --regid=65534 --clear-groups " + QuilmaroImport() +
                        " " + FixturePath("ssc-sample.sql") + " " + db + " 2>" + dir.File("err");
  EXPECT_NE(std::system(command.c_str()), 0);
  EXPECT_NE(ReadFileBytes(dir.File("err")).find("cannot give the new database the owner and group"),
            std::string::npos)
      << ReadFileBytes(dir.File("err"));
  EXPECT_EQ(ReadFileBytes(db), before);
  struct stat st;
  ASSERT_EQ(stat(db.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  // No temporary file is left beside it.
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) files += !entry.is_directory();
  EXPECT_EQ(files, 2);  // the database and the error text
}

// The package's folder belongs to the user the timer imports as, group the
// web server's, setgid. An import run there by hand as root leaves the
// database to that user, so that the timer's next import can replace it; a
// database of root's left there before is given back the same way.
TEST(ImportTarget, ARootImportLeavesTheDatabaseToTheFoldersOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to import as root and as another user";
  TempDir dir;
  const uid_t service = 65534;  // nobody stands in for the importing user
  const gid_t web = 33;
  ASSERT_EQ(chown(dir.path().c_str(), service, web), 0);
  ASSERT_EQ(chmod(dir.path().c_str(), 02750), 0);
  const std::string db = dir.File("ssc.db");
  const std::string source = FixturePath("ssc-sample.sql");
  TempDir errors;
  auto as_service = [&] {
    std::string command = "setpriv --reuid=65534 --regid=65534 --clear-groups " + QuilmaroImport() +
                          " " + source + " " + db + " 2>" + errors.File("err");
    int status = std::system(command.c_str());
    return std::make_pair(status, ReadFileBytes(errors.File("err")));
  };
  auto owner = [&] {
    struct stat st = {};
    stat(db.c_str(), &st);
    return std::make_tuple(st.st_uid, st.st_gid, st.st_mode & 07777);
  };

  // The first import, by hand as root under root's umask.
  ASSERT_EQ(Import(source, db).exit_status, 0);
  EXPECT_EQ(owner(), std::make_tuple(service, web, mode_t{0644}));
  auto [status, err] = as_service();
  EXPECT_EQ(status, 0) << err;
  EXPECT_EQ(owner(), std::make_tuple(service, web, mode_t{0644}));

  // A database of root's, as an earlier version left it: the timer's import
  // fails and says what to do; root's next import gives it back.
  ASSERT_EQ(chown(db.c_str(), 0, web), 0);
  std::tie(status, err) = as_service();
  EXPECT_NE(status, 0);
  EXPECT_NE(err.find("cannot give the new database the owner and group of " + db +
                     " (root:www-data): Operation not permitted; give it to the folder's owner, "
                     "as root: chown nobody " + db),
            std::string::npos)
      << err;
  ASSERT_EQ(chmod(db.c_str(), 0640), 0);
  ASSERT_EQ(Import(source, db).exit_status, 0);
  EXPECT_EQ(owner(), std::make_tuple(service, web, mode_t{0640}));
  std::tie(status, err) = as_service();
  EXPECT_EQ(status, 0) << err;

  // A backup put back with cp and mv as root: root's and root's group,
  // 0644. The timer's import fails on it; root's import of the backup, the
  // restore, gives it the folder's owner and group, and the timer's next
  // import holds.
  const std::string backup = errors.File("backup.db");
  ASSERT_EQ(Import(db, backup).exit_status, 0);
  const std::string copy = errors.File("copy.db");
  ASSERT_EQ(std::system(("cp " + backup + " " + copy + " && mv " + copy + " " + db).c_str()), 0);
  ASSERT_EQ(chmod(db.c_str(), 0644), 0);
  EXPECT_EQ(owner(), std::make_tuple(uid_t{0}, gid_t{0}, mode_t{0644}));
  EXPECT_NE(as_service().first, 0);
  ASSERT_EQ(Import(backup, db).exit_status, 0);
  EXPECT_EQ(owner(), std::make_tuple(service, web, mode_t{0644}));
  std::tie(status, err) = as_service();
  EXPECT_EQ(status, 0) << err;
}

// A target the importer cannot write beside names the system's reason, and a
// relative one says so and from which folder it was taken; the old database
// stays and nothing is left beside it.
TEST(ImportTarget, AFolderItCannotWriteNamesTheSystemsReason) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private read-only mount and another user";
  const std::string source = FixturePath("ssc-sample.sql");
  struct Case {
    const char* name;
    // The command around the import, {} for it; the folder is "{dir}".
    std::string around;
    std::string target;  // within {dir}, or relative to it
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"a read-only file system",
       "unshare -m sh -c 'mount --bind -o ro {dir}/db {dir}/db && {}'", "{dir}/db/ssc.db",
       {": Read-only file system (", "cannot write the new database {dir}/db/ssc.db.tmp-"}},
      {"a folder the user may not write",
       "setpriv --reuid=65534 --regid=65534 --clear-groups {}", "{dir}/db/ssc.db",
       {": Permission denied ("}},
      {"a relative target from another folder", "cd {dir} && {}", "elsewhere/ssc.db",
       {": No such file or directory; elsewhere/ssc.db is a relative path, taken from the working "
        "folder {dir}: give the absolute path of the database the program reads "
        "(elsewhere/ssc.db left as it was)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto fill = [&](std::string text) {
      for (size_t at; (at = text.find("{dir}")) != std::string::npos;) text.replace(at, 5, dir.path());
      return text;
    };
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string folder = dir.File("db");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    const std::string db = folder + "/ssc.db";
    ASSERT_EQ(std::system((QuilmaroImport() + " " + source + " " + db + " 2>/dev/null").c_str()), 0);
    const std::string before = ReadFileBytes(db);
    std::string import = QuilmaroImport() + " " + source + " " + fill(c.target) + " 2>" + dir.File("err");
    std::string command = fill(c.around);
    command.replace(command.find("{}"), 2, import);
    EXPECT_NE(std::system(command.c_str()), 0);
    const std::string err = ReadFileBytes(dir.File("err"));
    for (const std::string& part : c.expected) EXPECT_NE(err.find(fill(part)), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(ReadFileBytes(db), before);
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) files += !entry.is_directory();
    EXPECT_EQ(files, 1) << "something was left beside " << db;
  }
}

}  // namespace
