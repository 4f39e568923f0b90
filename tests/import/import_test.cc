// quilmaro-import on Access files: the sample converted with a summary on
// standard error; bad files refused with a message that names the fault and
// a non-zero exit; and the target replaced whole or not at all.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "platform/collation.h"
#include "storage/access_fixtures.h"
#include "support/run_cgi.h"

namespace {

using namespace access_fixtures;

struct ImportResult {
  int exit_status = -1;
  int signal = 0;
  std::string err;  // standard error
};

ImportResult Import(const std::string& source, const std::string& target) {
  int err_pipe[2];
  if (pipe(err_pipe) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid == 0) {
    dup2(err_pipe[1], 2);
    close(err_pipe[0]);
    close(err_pipe[1]);
    std::string program = QuilmaroImport();
    execl(program.c_str(), program.c_str(), source.c_str(), target.c_str(), nullptr);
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
  for (const auto& [table, rows] : tables) {
    EXPECT_EQ(Count(target, table), rows) << table;
    char line[64];
    std::snprintf(line, sizeof line, "  %-22s %8lld rows\n", table.c_str(), rows);
    EXPECT_NE(result.err.find(line), std::string::npos) << result.err;
  }
  EXPECT_NE(result.err.find("Done: 1434 rows in 7 tables"), std::string::npos) << result.err;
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
  };
  for (const BadSource& bad : cases) {
    SCOPED_TRACE(bad.name);
    bad.make(dir.File(bad.name));
    ImportResult result = Import(dir.File(bad.name), target);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_NE(result.err.find("quilmaro-import: " + bad.message), std::string::npos)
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

}  // namespace
