#include "storage/sqlite/sqlite_engine.h"

#include <sqlite3.h>
#include <strings.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <unordered_map>

#include "platform/codepage.h"
#include "storage/sqlite/collation.h"
#include "platform/failure.h"
#include "platform/file_identity.h"
#include "platform/process.h"
#include "storage/sqlite/sqlite_row.h"
#include "storage/sqlite/sqlite_memory.h"

namespace {

constexpr size_t kArenaRoomPerProcess = 1024 * 1024;

Failure SqliteFailure(sqlite3* db) {
  return Failure(sqlite3_extended_errcode(db), Cp1252FromUtf8(sqlite3_errmsg(db)));
}

// Gives a statement back when its row set is done with it: a shared one is
// reset for the next cycle, any other finalized.
struct StatementReturn {
  bool* in_use;  // the cache's mark of a shared statement; null for one's own
  void operator()(sqlite3_stmt* stmt) const {
    if (in_use) {
      sqlite3_reset(stmt);
      sqlite3_clear_bindings(stmt);
      *in_use = false;
    } else {
      sqlite3_finalize(stmt);
    }
  }
};

class SqliteRowSet : public RowSet {
 public:
  // The statement goes back with the row set (reset when shared, finalized
  // otherwise), or at once when its first step fails.
  SqliteRowSet(sqlite3* db, sqlite3_stmt* stmt, bool* in_use)
      : db_(db), statement_(stmt, StatementReturn{in_use}) {
    Step();
  }

  bool AtEnd() override { return at_end_; }
  int32_t RowsReached() override { return rows_reached_; }

  Value Field(std::string_view column) override {
    if (at_end_) throw NoCurrentRecordFailure();
    int index = ColumnIndex(column);
    switch (sqlite3_column_type(stmt(), index)) {
      case SQLITE_NULL: return Null{};
      case SQLITE_INTEGER: return static_cast<int64_t>(sqlite3_column_int64(stmt(), index));
      case SQLITE_FLOAT: return sqlite3_column_double(stmt(), index);
      default: {
        const char* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt(), index));
        return Cp1252FromUtf8(std::string_view(text, sqlite3_column_bytes(stmt(), index)));
      }
    }
  }

  void Next() override {
    if (at_end_) throw NoCurrentRecordFailure();
    Step();
  }

  void Close() override { statement_.reset(); }

 private:
  void Step() {
    int rc = sqlite3_step(stmt());
    if (rc == SQLITE_ROW) {
      ++rows_reached_;
    } else if (rc == SQLITE_DONE) {
      at_end_ = true;
    } else {
      throw SqliteFailure(db_);
    }
  }

  // Columns are named as the statement's select list names them, without the
  // table ("registro.horas" is "horas"), compared without regard to case.
  int ColumnIndex(std::string_view column) {
    int count = sqlite3_column_count(stmt());
    for (int i = 0; i < count; ++i) {
      const char* name = sqlite3_column_name(stmt(), i);
      if (name && column.size() == strlen(name) &&
          strncasecmp(name, column.data(), column.size()) == 0)
        return i;
    }
    throw ItemNotFoundFailure();
  }

  sqlite3_stmt* stmt() const { return statement_.get(); }

  sqlite3* db_;
  std::unique_ptr<sqlite3_stmt, StatementReturn> statement_;
  int32_t rows_reached_ = 0;
  bool at_end_ = false;
};

// Binds the statement's values to ?1, ?2, ...
void BindValues(sqlite3* db, sqlite3_stmt* stmt, const Statement& statement) {
  for (size_t i = 0; i < statement.values.size(); ++i)
    if (sqlite3_bind_int(stmt, static_cast<int>(i + 1), statement.values[i]) != SQLITE_OK)
      throw SqliteFailure(db);
}

// The statements of a connection, prepared once per text and finalized with
// the connection. A text whose statement is still in use by an open row set
// gets one of its own.
class StatementCache {
 public:
  ~StatementCache() {
    for (auto& [text, entry] : statements_) sqlite3_finalize(entry.stmt);
  }

  // The statement for text. in_use is set to the cache's mark when the
  // statement is the cache's (to be reset and given back), null when it is
  // the caller's own (to be finalized).
  sqlite3_stmt* Prepare(sqlite3* db, const std::string& text, bool*& in_use) {
    sqlite3_stmt* stmt = nullptr;
    in_use = nullptr;
    auto cached = statements_.find(text);
    if (cached != statements_.end() && !cached->second.in_use) {
      stmt = cached->second.stmt;
      in_use = &cached->second.in_use;
    } else {
      if (sqlite3_prepare_v3(db, text.c_str(), static_cast<int>(text.size()),
                             SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK)
        throw SqliteFailure(db);
      if (cached == statements_.end() && statements_.size() < kMostTexts)
        in_use = &statements_.emplace(text, Entry{stmt, false}).first->second.in_use;
    }
    if (in_use) *in_use = true;
    return stmt;
  }

 private:
  struct Entry {
    sqlite3_stmt* stmt;
    bool in_use;  // an open row set reads it
  };
  static constexpr size_t kMostTexts = 32;
  std::unordered_map<std::string, Entry> statements_;  // nodes stay put: marks are pointed to
};

// A cycle on a connection that the engine keeps for the process: closing it
// ends the cycle, not the connection.
class SqlitePageDatabase : public PageDatabase {
 public:
  // Without a cache (a process of one request) the statement is prepared as
  // it is and finalized with its row set.
  SqlitePageDatabase(sqlite3* db, StatementCache* statements, const Statement& statement)
      : db_(db), statements_(statements), statement_(statement) {}

  std::unique_ptr<RowSet> Query() override {
    const std::string& sql = statement_.text;
    bool* in_use = nullptr;
    sqlite3_stmt* stmt = nullptr;
    if (statements_) {
      stmt = statements_->Prepare(db_, sql, in_use);
    } else if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &stmt,
                                  nullptr) != SQLITE_OK) {
      throw SqliteFailure(db_);
    }
    // The row set owns the statement from here, bound or not.
    StatementReturn give_back{in_use};
    try {
      BindValues(db_, stmt, statement_);
    } catch (...) {
      give_back(stmt);
      throw;
    }
    return std::make_unique<SqliteRowSet>(db_, stmt, in_use);
  }

  void Close() override { db_ = nullptr; }

 private:
  sqlite3* db_;
  StatementCache* statements_;
  const Statement& statement_;  // the page's, which outlives its cycles
};

// A page's statements, read in one transaction from its first cycle until
// the page ends, so that a report shows one state of the database.
class SqlitePage : public PageReading {
 public:
  SqlitePage(sqlite3* db, StatementCache* statements, std::vector<Statement> announced)
      : db_(db), statements_(statements), announced_(std::move(announced)) {}
  ~SqlitePage() override {
    if (opened_ > 0) sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
  }

  bool WaitsOnServer() const override { return false; }

  std::unique_ptr<PageDatabase> Open() override {
    if (opened_ >= announced_.size()) throw UnannouncedCycleFailure();
    if (opened_ == 0) sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr);
    return std::make_unique<SqlitePageDatabase>(db_, statements_, announced_[opened_++]);
  }

 private:
  sqlite3* db_;
  StatementCache* statements_;
  std::vector<Statement> announced_;
  size_t opened_ = 0;  // cycles opened
};

// The identity of the file at path (platform/file_identity.h); a file that
// cannot be seen has none.
FileIdentity IdentityOf(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return {};
  return IdentityOf(st);
}

// The connection of a file, or of an Access file's copy in memory, kept
// for the process; one page reads it at a time.
class SqliteKeptDatabase : public KeptDatabase {
 public:
  SqliteKeptDatabase(sqlite3* db, const std::string& path, ProcessLife life)
      : db_(db), path_(path), identity_(IdentityOf(path)) {
    if (life == ProcessLife::kOneRequest) return;
    // Its statements are prepared once per text. The usual request's blocks
    // fit the room left; a large report's sort goes beyond it, to memory the
    // process gives back.
    statements_ = std::make_unique<StatementCache>();
    BoundSqliteArena(kArenaRoomPerProcess);
  }
  ~SqliteKeptDatabase() override {
    statements_.reset();  // finalized before the connection closes
    sqlite3_close_v2(db_);
  }

  std::unique_ptr<PageReading> ReadPage(std::vector<Statement> statements) override {
    return std::make_unique<SqlitePage>(db_, statements_.get(), std::move(statements));
  }

  bool Current() override { return IdentityOf(path_) == identity_; }

 private:
  sqlite3* db_;
  std::unique_ptr<StatementCache> statements_;  // in a long-lived process
  std::string path_;
  FileIdentity identity_;  // of the file when it was opened (or loaded)
};

}  // namespace

std::unique_ptr<KeptDatabase> NewKeptSqliteDatabase(sqlite3* db, const std::string& path,
                                                    ProcessLife life) {
  return std::make_unique<SqliteKeptDatabase>(db, path, life);
}

std::unique_ptr<KeptDatabase> OpenSqliteBackend(const std::string& path, ProcessLife life) {
  // SQLite would open a FIFO and wait in the open for a writer; a device or
  // a folder is no database either. (A file swapped for one between this
  // check and SQLite's open is left to the request's time limit.)
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    throw Failure(SQLITE_CANTOPEN, "Cannot open the student hours database: not a regular file");
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    Failure failure(db ? sqlite3_extended_errcode(db) : rc,
                    std::string("Cannot open the student hours database: ") +
                        (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
    sqlite3_close_v2(db);
    throw failure;
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  RegisterGeneralCollation(db);
  // Pages are read from the kernel's cache in place rather than copied into
  // buffers of the process's own: the first GiB of the file, the rest (if
  // any) by reads. A program that shrinks the file in place while the
  // process reads it (SQLite's writers cannot, while this connection holds
  // its lock) would end the process at the next read past the new end;
  // that read gives zeros instead, a damaged database reported as any other.
  ReadPastShrunkMappingsAsZeros();
  sqlite3_exec(db, "PRAGMA mmap_size = 1073741824", nullptr, nullptr, nullptr);
  // A sort larger than the page cache spills to temporary storage, which a
  // process that may create no file must keep in memory.
  sqlite3_exec(db, "PRAGMA temp_store = MEMORY", nullptr, nullptr, nullptr);
  return NewKeptSqliteDatabase(db, path, life);
}
