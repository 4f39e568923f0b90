#include <sqlite3.h>

#include <sys/stat.h>

#include <cstdint>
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
void RestartDatabaseConversation() {}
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

// The identity of the file a connection reads: another file renamed over
// the path, or the file changed in place, shows here.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  int64_t modified_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

FileIdentity IdentityOf(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return {};
  return {st.st_dev, st.st_ino, st.st_size,
          int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec};
}

// Tells the kind of database by the file's first bytes. The engine keeps
// one connection per database, as the three cycles of a report read the
// same file: an Access file is loaded once into memory, a SQLite file opened
// once (its schema parsed once). Each cycle still opens and closes its
// Database; closing leaves the engine's connection open. A request's cycles
// read in one transaction, so that a report shows one state of the
// database; in a process of one request it ends with the process.
class DefaultEngine : public DbEngine {
 public:
  ~DefaultEngine() override {
    for (auto& [path, kept] : connections_) sqlite3_close_v2(kept.db);
  }

  std::unique_ptr<Database> OpenDatabase(const std::string& path, bool) override {
    if (IsPostgresUri(path)) return OpenPostgresDatabase(path);  // a server, not a file
    auto open = connections_.find(path);
    if (open == connections_.end()) {
      FileIdentity identity = IdentityOf(path);
      sqlite3* db = DatabaseFileKind(path) == FileKind::kAccess ? LoadAccessCopy(path)
                                                                 : OpenSqliteConnection(path);
      open = connections_.emplace(path, Kept{db, identity, false}).first;
    }
    Kept& kept = open->second;
    if (!kept.reading) {
      sqlite3_exec(kept.db, "BEGIN", nullptr, nullptr, nullptr);
      kept.reading = true;
    }
    return BorrowSqliteConnection(kept.db);
  }

  void BeginRequest() override {
    for (auto it = connections_.begin(); it != connections_.end();) {
      if (IdentityOf(it->first) == it->second.identity) {
        ++it;
      } else {
        sqlite3_close_v2(it->second.db);
        it = connections_.erase(it);
      }
    }
    RestartDatabaseConversation();
  }

  void EndRequest() override {
    for (auto& [path, kept] : connections_) {
      if (!kept.reading) continue;
      sqlite3_exec(kept.db, "COMMIT", nullptr, nullptr, nullptr);
      kept.reading = false;
    }
  }

 private:
  struct Kept {
    sqlite3* db;
    FileIdentity identity;  // of the file when it was opened (or loaded)
    bool reading;           // in the request's read transaction
  };
  std::map<std::string, Kept> connections_;  // kept until the engine goes
};

}  // namespace

std::unique_ptr<DbEngine> NewEngine() { return std::make_unique<DefaultEngine>(); }
