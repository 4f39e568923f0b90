#include "storage/access/access_reader.h"

#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "storage/schema.h"
#include "platform/failure.h"
#include "storage/access/access_reader_dump.h"
#include "storage/access/access_reader_frames.h"

namespace {

std::string Quoted(const std::string& text) { return "'" + text + "'"; }

Failure Unrecognized(const std::string& path, const std::string& why) {
  return Failure(kAccessDamagedCode, "Unrecognized database format " + Quoted(path) + ": " + why);
}

// What the first page says before libmdb is let at the file: the signature,
// a version it reads, and a size of whole pages. A file cut short is refused
// here rather than read with pages missing.
off_t CheckAccessFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    throw Failure(kAccessCannotOpenCode,
                  "Cannot open the Access database " + Quoted(path) + ": " + std::strerror(errno));
  unsigned char header[0x20] = {};
  struct stat st = {};
  ssize_t n = fstat(fd, &st) == 0 ? pread(fd, header, sizeof header, 0) : -1;
  close(fd);
  if (n < static_cast<ssize_t>(sizeof header) || header[0] != 0 ||
      (std::memcmp(header + 4, "Standard Jet DB", 15) != 0 &&
       std::memcmp(header + 4, "Standard ACE DB", 15) != 0))
    throw Unrecognized(path, "the file is not an Access database.");
  int version = header[0x14];
  if (version > 6)
    throw Unrecognized(path, "the file is of an Access version that cannot be read (" +
                                 std::to_string(version) + ").");
  off_t page = version == 0 ? 2048 : 4096;
  // Page 2 holds the definition of the catalog.
  if (st.st_size % page != 0)
    throw Unrecognized(path, "the file is truncated or damaged (" + std::to_string(st.st_size) +
                                 " bytes, not a whole number of " + std::to_string(page) +
                                 "-byte pages).");
  if (st.st_size < 3 * page)
    throw Unrecognized(path, "the file is truncated (" + std::to_string(st.st_size) +
                                 " bytes, too short to hold its list of tables).");
  return st.st_size;
}

Failure CannotRead(const std::string& path) {
  return Failure(kAccessCannotOpenCode,
                 "Cannot read the Access database " + Quoted(path) + ": " + std::strerror(errno));
}

// The reader process and what it left on its standard error (libmdb's own
// complaints). Ended and reaped however the load ends.
class ReaderProcess {
 public:
  ReaderProcess(const std::string& path, off_t size) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw CannotRead(path);
    messages_ = memfd_create("libmdb-messages", MFD_CLOEXEC);
    pid_ = fork();
    if (pid_ < 0) {
      Failure failure = CannotRead(path);
      close(fds[0]);
      close(fds[1]);
      throw failure;
    }
    if (pid_ == 0) {
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);  // never the response
      dup2(messages_ >= 0 ? messages_ : null, 2);
      // A damaged file can send libmdb round a loop of pages; processor time,
      // generous for the file's size, ends it.
      rlim_t seconds = 60 + static_cast<rlim_t>(size >> 20);
      struct rlimit cpu = {seconds, seconds};
      setrlimit(RLIMIT_CPU, &cpu);
      close(fds[0]);
      DumpAccessTables(path, fds[1]);
    }
    close(fds[1]);
    fd_ = fds[0];
  }

  ~ReaderProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      Wait();
    }
    if (fd_ >= 0) close(fd_);
    if (messages_ >= 0) close(messages_);
  }

  int fd() const { return fd_; }

  // Waits for the reader; its status as waitpid gives it.
  int Wait() {
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }

  // The reader's stream ended early or made no sense: why, as far as it can
  // be told. A reader still writing meets a closed pipe and ends.
  std::string HowItEnded() {
    close(fd_);
    fd_ = -1;
    int status = Wait();
    std::string how;
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGXCPU)
      how = "reading it took too long";
    else if (WIFSIGNALED(status))
      how = std::string("reading it stopped with signal ") + std::to_string(WTERMSIG(status)) +
            " (" + strsignal(WTERMSIG(status)) + ")";
    else
      how = "reading it stopped with status " + std::to_string(WEXITSTATUS(status));
    std::string said = FirstMessage();
    return how + (said.empty() ? "" : "; libmdb said: " + said);
  }

 private:
  std::string FirstMessage() {
    if (messages_ < 0) return "";
    char text[512];
    ssize_t n = pread(messages_, text, sizeof text - 1, 0);
    if (n <= 0) return "";
    std::string line(text, static_cast<size_t>(n));
    line = line.substr(0, line.find('\n'));
    return line;
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  int messages_ = -1;
};

class Statement {
 public:
  Statement() = default;
  ~Statement() { sqlite3_finalize(stmt_); }
  void Reset(sqlite3_stmt* stmt) {
    sqlite3_finalize(stmt_);
    stmt_ = stmt;
  }
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

Failure SqliteFailure(sqlite3* db, const std::string& what) {
  return Failure(sqlite3_extended_errcode(db), what + ": " + sqlite3_errmsg(db));
}

void Exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
    throw SqliteFailure(db, "Cannot store the Access tables");
}

// Stores the rows the reader sends, table by table, until it says it is done.
void StoreRows(ReaderProcess& reader, const std::string& path, sqlite3* db,
               const TableProgress& progress) {
  using namespace access_frames;
  const std::vector<TableColumns>& tables = StudentHoursTables();
  Reader in(reader.fd());
  auto cut_short = [&] { return Unrecognized(path, reader.HowItEnded() + "."); };
  Statement insert;
  const TableColumns* table = nullptr;
  long long rows = 0;
  for (;;) {
    uint8_t tag = 0;
    if (!in.Byte(&tag)) throw cut_short();
    if (tag == kDone && !table) return;
    if (tag == kFailed) {
      int32_t code = 0;
      std::string description;
      if (!in.Number(&code) || !in.Bytes(&description)) throw cut_short();
      throw Failure(code, description);
    }
    if (tag == kTable && !table) {
      uint8_t index = 0;
      if (!in.Byte(&index) || index >= tables.size()) throw cut_short();
      table = &tables[index];
      std::string columns, marks;
      for (const char* c : table->columns) {
        columns += (columns.empty() ? "" : ", ") + std::string(c);
        marks += marks.empty() ? "?" : ", ?";
      }
      std::string sql = std::string("INSERT INTO ") + table->table + " (" + columns +
                        ") VALUES (" + marks + ")";
      sqlite3_stmt* stmt = nullptr;
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
        throw SqliteFailure(db, std::string("Cannot store table ") + table->table);
      insert.Reset(stmt);
      rows = 0;
      continue;
    }
    if (tag == kRow && table) {
      sqlite3_stmt* stmt = insert.get();
      std::string bytes;
      for (int i = 1; i <= static_cast<int>(table->columns.size()); ++i) {
        uint8_t kind = 0;
        if (!in.Byte(&kind)) throw cut_short();
        int64_t integer = 0;
        double real = 0;
        bool ok = true;
        switch (kind) {
          case kNull: sqlite3_bind_null(stmt, i); break;
          case kInteger:
            ok = in.Number(&integer);
            sqlite3_bind_int64(stmt, i, integer);
            break;
          case kReal:
            ok = in.Number(&real);
            sqlite3_bind_double(stmt, i, real);
            break;
          case kText:
          case kBlob:
            ok = in.Bytes(&bytes);
            if (kind == kText)
              sqlite3_bind_text(stmt, i, bytes.data(), static_cast<int>(bytes.size()),
                                SQLITE_TRANSIENT);
            else
              sqlite3_bind_blob(stmt, i, bytes.data(), static_cast<int>(bytes.size()),
                                SQLITE_TRANSIENT);
            break;
          default: ok = false;
        }
        if (!ok) throw cut_short();
      }
      ++rows;
      if (sqlite3_step(stmt) != SQLITE_DONE)
        throw SqliteFailure(db, "Cannot store row " + std::to_string(rows) + " of table " +
                                    Quoted(table->table) + " of the Access database " +
                                    Quoted(path));
      sqlite3_reset(stmt);
      continue;
    }
    if (tag == kEndTable && table) {
      int64_t sent = 0;
      if (!in.Number(&sent) || sent != rows) throw cut_short();
      insert.Reset(nullptr);
      progress(table->table, rows);
      table = nullptr;
      continue;
    }
    throw cut_short();
  }
}

}  // namespace

void LoadAccessDatabase(const std::string& path, sqlite3* db, const TableProgress& progress) {
  off_t size = CheckAccessFile(path);
  ReaderProcess reader(path, size);
  Exec(db, "SAVEPOINT access_load");
  try {
    StoreRows(reader, path, db, progress);
  } catch (...) {
    sqlite3_exec(db, "ROLLBACK TO access_load; RELEASE access_load", nullptr, nullptr, nullptr);
    throw;
  }
  Exec(db, "RELEASE access_load");
  reader.Wait();  // every table arrived whole; how the reader ends changes nothing
}
