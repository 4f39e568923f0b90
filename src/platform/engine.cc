#include <sqlite3.h>

#include <map>

#include "platform/access_reader_loader.h"
#include "platform/collation.h"
#include "platform/database.h"
#include "platform/failure.h"
#include "platform/file_kind.h"
#include "platform/postgres_engine.h"
#include "platform/schema.h"
#include "platform/sqlite_engine.h"

namespace {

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
    CreateStudentHoursSchema(db);
    LoadAccessDatabaseFromModule(path, db);
    sqlite3_exec(db, "PRAGMA query_only = 1", nullptr, nullptr, nullptr);
  } catch (...) {
    sqlite3_close_v2(db);
    throw;
  }
  return db;
}

// Tells the kind of database by the file's first bytes: an Access file is
// loaded once and its copy serves every later cycle of the process; anything
// else goes to SQLite, which fails on a missing file or one that is no
// database.
class DefaultEngine : public DbEngine {
 public:
  std::unique_ptr<Database> OpenDatabase(const std::string& path, bool) override {
    if (IsPostgresUri(path)) return OpenPostgresDatabase(path);  // a server, not a file
    auto loaded = access_copies_.find(path);
    if (loaded != access_copies_.end()) return BorrowSqliteConnection(loaded->second);
    if (DatabaseFileKind(path) != FileKind::kAccess) return OpenSqliteDatabase(path);
    sqlite3* copy = LoadAccessCopy(path);
    access_copies_.emplace(path, copy);
    return BorrowSqliteConnection(copy);
  }

 private:
  std::map<std::string, sqlite3*> access_copies_;  // kept until the process ends
};

}  // namespace

DbEngine& Engine() {
  static DefaultEngine* engine = new DefaultEngine;  // kept until the process ends
  return *engine;
}
