// The database engine: the few operations with which the report opens a
// database, runs one statement and reads its rows. One engine per process,
// created on first use; a backend behind it for each kind of database.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/value.h"

inline constexpr int kOpenDynaset = 2;
inline constexpr int kReadOnly = 4;

class Recordset {
 public:
  virtual ~Recordset() = default;
  // Rows reached so far: more than 0 exactly when there is at least one row.
  virtual int32_t RecordCount() = 0;
  // True when there is no current row.
  virtual bool Eof() = 0;
  // The current row's value of the named column, or null.
  virtual Value FieldValue(std::string_view column) = 0;
  virtual void MoveNext() = 0;
  virtual void Close() = 0;
};

class Database {
 public:
  virtual ~Database() = default;
  // Runs the statement; the record set stands on its first row, or at its end.
  virtual std::unique_ptr<Recordset> OpenRecordset(const std::string& sql, int type,
                                                   int options) = 0;
  virtual void Close() = 0;
};

class DbEngine {
 public:
  virtual ~DbEngine() = default;
  // Around each request of a long-lived process: at the start, a database
  // file replaced since (a new file renamed over it) is let go, to be opened
  // afresh, and the conversation with a database server gets its deadline
  // anew; at the end, the request's read transactions end, so that the next
  // request reads the database as it then is. A process of one request
  // needs neither.
  virtual void BeginRequest() {}
  virtual void EndRequest() {}
  // Opens the database at path, never changing it; a failure when it cannot.
  virtual std::unique_ptr<Database> OpenDatabase(const std::string& path, bool exclusive) = 0;
};

// The engine of a process: it keeps one connection per database until it
// is destroyed. The entry point makes one and passes it down.
std::unique_ptr<DbEngine> NewEngine();
