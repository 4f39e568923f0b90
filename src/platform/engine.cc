#include <sqlite3.h>

#include <map>

#include "platform/collation.h"
#include "platform/database.h"
#include "platform/failure.h"
#include "platform/file_kind.h"
#include "platform/schema.h"
#include "platform/sqlite_engine.h"

#if QUILMARO_LOCAL_ENGINE
#include <string>
#else
#include "platform/access_reader_loader.h"
#include "platform/postgres_engine.h"
#endif

namespace {

#if QUILMARO_LOCAL_ENGINE
// The engine of the program that is linked whole reads SQLite alone; the
// program hands Access files and PostgreSQL servers to its companion before
// it starts, so these are reached only when the companion is missing.
[[noreturn]] void CompanionMissing(const std::string& path) {
  throw Failure(kNotConfiguredCode,
                "Reading " + std::string(IsPostgresUri(path) ? "a PostgreSQL database" : "Access files") +
                    " needs quilmaro-full.exe beside the program.");
}
sqlite3* LoadAccessCopy(const std::string& path) { CompanionMissing(path); }
std::unique_ptr<Database> OpenPostgresDatabase(const std::string& uri) { CompanionMissing(uri); }
#else

// An Access file copied whole into an in-memory SQLite database, where the
// statements run unchanged (libmdb runs no joins). Read-only once loaded.
sqlite3* LoadAccessCopy(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    sqlite3_close_v2(db);
    throw Failure(kOutOfMemoryCode, "Out of memory");
  }
  try {
    RegisterGeneralCollation(db);
    // Sorts that outgrow the cache stay in memory: the sandbox creates no file.
    sqlite3_exec(db, "PRAGMA temp_store = MEMORY", nullptr, nullptr, nullptr);
    CreateStudentHoursSchema(db);
    LoadAccessDatabaseFromModule(path, db);
    sqlite3_exec(db, "PRAGMA query_only = 1", nullptr, nullptr, nullptr);
  } catch (...) {
    sqlite3_close_v2(db);
    throw;
  }
  return db;
}
#endif

// Tells the kind of database by the file's first bytes. The engine keeps
// one connection per database for the process, as the three cycles of a
// report read the same file: an Access file is loaded once into memory, a
// SQLite file opened once (its schema parsed once). Each cycle still opens
// and closes its Database; closing leaves the engine's connection open.
class DefaultEngine : public DbEngine {
 public:
  ~DefaultEngine() override {
    for (auto& [path, db] : connections_) sqlite3_close_v2(db);
  }

  std::unique_ptr<Database> OpenDatabase(const std::string& path, bool) override {
    if (IsPostgresUri(path)) return OpenPostgresDatabase(path);  // a server, not a file
    auto open = connections_.find(path);
    if (open == connections_.end()) {
      sqlite3* db = DatabaseFileKind(path) == FileKind::kAccess ? LoadAccessCopy(path)
                                                                 : OpenSqliteConnection(path);
      open = connections_.emplace(path, db).first;
    }
    return BorrowSqliteConnection(open->second);
  }

 private:
  std::map<std::string, sqlite3*> connections_;  // kept until the engine goes
};

}  // namespace

std::unique_ptr<DbEngine> NewEngine() { return std::make_unique<DefaultEngine>(); }
