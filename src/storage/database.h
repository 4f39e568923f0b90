// The database seam: the few operations with which the report opens a
// database, runs one statement and reads its rows. These stand in for the
// Windows platform's database objects: DbEngine for its engine,
// PageDatabase for a database opened for one cycle of a page, RowSet for a
// record set (RowsReached is what that platform's record count tells of a
// set not yet read to its end). A page announces its statements once
// (DbEngine::ReadPage) and its cycles run them in that order through the
// handle it gets; the handle's life is the page's reading of the database.
// KeptDatabase is what the engine holds of a database between pages. The
// backends behind them are in storage/backends.h.
#pragma once

#include <cstdint>
#include <functional>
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
// A cycle beyond the statements its page announced, or a statement's rows
// asked for twice: the report's fault, never the database's.
inline Failure UnannouncedCycleFailure() {
  return Failure(kNotConfiguredCode, "The page ran a statement it did not announce.");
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
  // Runs the cycle's statement, the page's next announced one; the row set
  // stands on its first row, or at its end.
  virtual std::unique_ptr<RowSet> Query() = 0;
  virtual void Close() = 0;
};

// A page's reading of one database: its statements, announced once, run one
// per cycle in their order. While the handle lives the page reads one state
// of the database, and the page's bounds hold (a server's conversation
// deadline); dropping it ends that reading, so that the next page reads the
// database as it then is. An engine that can sends the statements together,
// at the first cycle's Query, in one read transaction.
class PageReading {
 public:
  virtual ~PageReading() = default;
  // Whether the next cycle may wait on a server, opening it or running the
  // statements: a file on this machine answers at once, and so does a
  // server's page whose statements were all answered together.
  virtual bool WaitsOnServer() const = 0;
  // The next cycle's database; a failure when it cannot be opened.
  virtual std::unique_ptr<PageDatabase> Open() = 0;
};

// How a process of the engine lives: one request, or many (a FastCGI
// process), for which statements are prepared once and kept; a process of
// one request would pay for keeping them and never use them again.
enum class ProcessLife { kOneRequest, kManyRequests };

// What the engine keeps of one database for the process: a SQLite
// connection, an Access file's copy in memory, a PostgreSQL client with its
// idle connection. One page reads it at a time.
class KeptDatabase {
 public:
  virtual ~KeptDatabase() = default;
  // Whether it still reads what its setting names: false once another file
  // was renamed over the database's path, or the file changed in place.
  virtual bool Current() { return true; }
  // The page's reading of the statements, run one per cycle in their order.
  virtual std::unique_ptr<PageReading> ReadPage(std::vector<Statement> statements) = 0;
};

// The statements of a page in the dialect of the database that runs them.
using StatementsInDialect = std::function<std::vector<Statement>(SqlDialect)>;

class DbEngine {
 public:
  virtual ~DbEngine() = default;
  // The page's reading of the database that the setting names (a file, a
  // server), never changing it, for the statements that `statements`
  // writes in its dialect. Nothing is opened until the first cycle, whose
  // Open fails when the database cannot be read; there a kept database no
  // longer current is let go and opened afresh.
  virtual std::unique_ptr<PageReading> ReadPage(const std::string& setting,
                                                const StatementsInDialect& statements) = 0;
};
