// The database seam: the few operations with which the report opens a
// database, runs one statement and reads its rows. These stand in for the
// Windows platform's database objects: DbEngine for its engine,
// PageDatabase for a database opened for one cycle of a page, RowSet for a
// record set (RowsReached is what that platform's record count tells of a
// set not yet read to its end). KeptDatabase is what the engine holds of a
// database between cycles and requests. The backends behind them are in
// storage/backends.h.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/failure.h"
#include "platform/value.h"

// Codes of the row set's own failures, as every backend raises them.
inline constexpr int32_t kNoCurrentRecordCode = 3021;
inline constexpr int32_t kItemNotFoundCode = 3265;

inline Failure NoCurrentRecordFailure() {
  return Failure(kNoCurrentRecordCode, "No current record.");
}
inline Failure ItemNotFoundFailure() {
  return Failure(kItemNotFoundCode, "Item not found in this collection.");
}

// The rows of one statement, read forward.
class RowSet {
 public:
  virtual ~RowSet() = default;
  // True when there is no current row.
  virtual bool AtEnd() = 0;
  // Rows reached so far: more than 0 exactly when there is at least one row.
  virtual int32_t RowsReached() = 0;
  // The current row's value of the named column (without its table, without
  // regard to case), or null; ItemNotFoundFailure for a column it lacks.
  virtual Value Field(std::string_view column) = 0;
  virtual void Next() = 0;
  virtual void Close() = 0;
};

// What the statements' builder writes differently for the engine that runs
// them: a parameter's placeholder; what follows an ascending ORDER BY so
// that nulls come before any value, as the institution's Access database
// sorts them (SQLite does so already; PostgreSQL puts them last unless
// told); and the column that holds each row's place in the source, by which
// the rows that no ORDER BY of the report tells apart are put in the order
// the source holds them. SQLite's nested loops read them in that order by
// themselves (null: no such column); PostgreSQL's order follows the plan it
// chooses, which changes between executions of one prepared statement. The
// defaults are SQLite's, which the Access copy shares.
struct SqlDialect {
  const char* parameter = "?";
  const char* nulls_first = "";
  const char* source_row = nullptr;
};

// A statement: its text, with a placeholder for each value, and the values
// in order, bound as 32-bit integers. No value is ever printed into the
// text, so one text serves every student and no engine reads it for them.
struct Statement {
  std::string text;
  std::vector<int32_t> values = {};
  bool operator==(const Statement&) const = default;
};

// One cycle's use of a database: opened, queried, closed.
class PageDatabase {
 public:
  virtual ~PageDatabase() = default;
  // The dialect in which to write the statements this database runs.
  virtual SqlDialect Dialect() const { return {}; }
  // The statements that the request's cycles will run next, in this order:
  // an engine that can send them together does so at the next Query, in one
  // read transaction. A Query of anything else runs by itself.
  virtual void ReadAhead(const std::vector<Statement>&) {}
  // Runs the statement; the row set stands on its first row, or at its end.
  virtual std::unique_ptr<RowSet> Query(const Statement& statement) = 0;
  virtual void Close() = 0;
};

// What the engine keeps of one database for the process: a SQLite
// connection, an Access file's copy in memory, a PostgreSQL client with its
// idle connection. Each cycle opens a PageDatabase on it.
class KeptDatabase {
 public:
  virtual ~KeptDatabase() = default;
  virtual std::unique_ptr<PageDatabase> Open() = 0;
  // Whether it still reads what its setting names: false once another file
  // was renamed over the database's path, or the file changed in place.
  virtual bool Current() { return true; }
  // Whether the next cycle may wait on a server, opening it or running the
  // statements announced: a file on this machine answers at once, and so
  // does a server's page whose statements were all answered together.
  virtual bool WaitsOnServer() const { return false; }
  // The process serves many requests: statements are prepared once and kept
  // for the requests to come. A process of one request would pay for
  // keeping them and never use them again. Told once, before any request.
  virtual void KeepStatements() {}
  // A request begins: bounds that hold per request start again.
  virtual void BeginRequest() {}
  // A request ends: what it read in one transaction is let go, so that the
  // next request reads the database as it then is.
  virtual void EndRequest() {}
};

class DbEngine {
 public:
  virtual ~DbEngine() = default;
  // Opens the database that the setting names (a file, a server), never
  // changing it; a failure when it cannot.
  virtual std::unique_ptr<PageDatabase> OpenDatabase(const std::string& setting) = 0;
  // Whether the next cycle on the database that the setting names may wait
  // on a server (PostgreSQL) rather than read a file or the answers it has.
  virtual bool WaitsOnServer(const std::string& setting) = 0;
  // The process is long-lived: every database it keeps, now or later,
  // keeps its prepared statements (KeptDatabase::KeepStatements).
  virtual void KeepStatements() = 0;
  // Around each request: when the request first opens a database, a kept
  // database no longer current is let go (to be opened afresh) and its
  // per-request bounds start again; at the end, the request's read
  // transactions end. A process of one request needs neither.
  virtual void BeginRequest() = 0;
  virtual void EndRequest() = 0;
};
