#include "platform/sqlite_engine.h"

#include <signal.h>
#include <sqlite3.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "platform/codepage.h"
#include "platform/collation.h"
#include "platform/failure.h"

namespace {

Failure SqliteFailure(sqlite3* db) {
  return Failure(sqlite3_extended_errcode(db), Cp1252FromUtf8(sqlite3_errmsg(db)));
}

class SqliteRecordset : public Recordset {
 public:
  // The statement is finalized with the record set, or at once when its
  // first step fails.
  SqliteRecordset(sqlite3* db, sqlite3_stmt* stmt) : db_(db), statement_(stmt, sqlite3_finalize) {
    Step();
  }

  int32_t RecordCount() override { return rows_reached_; }
  bool Eof() override { return eof_; }

  Value FieldValue(std::string_view column) override {
    if (eof_) throw Failure(3021, "No current record.");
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

  void MoveNext() override {
    if (eof_) throw Failure(3021, "No current record.");
    Step();
  }

  void Close() override { statement_.reset(); }

 private:
  void Step() {
    int rc = sqlite3_step(stmt());
    if (rc == SQLITE_ROW) {
      ++rows_reached_;
    } else if (rc == SQLITE_DONE) {
      eof_ = true;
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
    throw Failure(3265, "Item not found in this collection.");
  }

  sqlite3_stmt* stmt() const { return statement_.get(); }

  sqlite3* db_;
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> statement_;
  int32_t rows_reached_ = 0;
  bool eof_ = false;
};

// A Database on a connection that the engine keeps for the process: closing
// it ends the cycle, not the connection.
class SqliteDatabase : public Database {
 public:
  explicit SqliteDatabase(sqlite3* db) : db_(db) {}

  std::unique_ptr<Recordset> OpenRecordset(const std::string& sql, int, int) override {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr) !=
        SQLITE_OK)
      throw SqliteFailure(db_);
    return std::make_unique<SqliteRecordset>(db_, stmt);
  }

  void Close() override { db_ = nullptr; }

 private:
  sqlite3* db_;
};

// The file is read through a mapping. A program that shrinks the file in
// place while the process reads it (SQLite's writers cannot, while this
// connection holds its lock) would end the process with SIGBUS at the next
// read past the new end; a page of zeros put there instead reads as a
// damaged database, reported as any other.
size_t page_size;

void OnBusError(int, siginfo_t* info, void*) {
  if (info->si_code == BUS_ADRERR) {
    uintptr_t page = reinterpret_cast<uintptr_t>(info->si_addr) & ~(page_size - 1);
    if (mmap(reinterpret_cast<void*>(page), page_size, PROT_READ,
             MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED)
      return;
  }
  signal(SIGBUS, SIG_DFL);  // the fault comes again and ends the process
}

void ReadPastShrunkEndAsZeros() {
  static const bool installed = [] {
    page_size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    struct sigaction action = {};
    action.sa_sigaction = OnBusError;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    return sigaction(SIGBUS, &action, nullptr) == 0;
  }();
  (void)installed;
}

}  // namespace

std::unique_ptr<Database> BorrowSqliteConnection(sqlite3* db) {
  return std::make_unique<SqliteDatabase>(db);
}

sqlite3* OpenSqliteConnection(const std::string& path) {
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
  // any) by reads.
  ReadPastShrunkEndAsZeros();
  sqlite3_exec(db, "PRAGMA mmap_size = 1073741824", nullptr, nullptr, nullptr);
  // A sort larger than the page cache spills to temporary storage, which a
  // process that may create no file must keep in memory.
  sqlite3_exec(db, "PRAGMA temp_store = MEMORY", nullptr, nullptr, nullptr);
  return db;
}
