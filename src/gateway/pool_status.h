// The status of the FastCGI pool, as quilmaro-pool shows it: every record
// of the status folder (status_board.h) whose process still runs, per
// process the requests served, the current request's age (or idle), and
// the database with its age.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/status_board.h"

// One running process's record, as read. Its fields are what the file
// held, whoever wrote it: shown escaped, cut and without arithmetic that
// could wrap.
struct ProcessStatus {
  pid_t pid;
  // Why the record could not be read ("cut short", ...); empty when it was.
  std::string unreadable;
  int64_t started_ms = 0;
  uint64_t served = 0;
  int64_t request_since_ms = 0;
  std::string database;
};

// The files of dir whose process still runs, by pid, readable or not.
// False, with the reason in error, when the folder cannot be read.
bool ReadPoolStatus(const std::string& dir, std::vector<ProcessStatus>& processes,
                    std::string& error);

// One line per process, after a line of totals:
//   "3 processes, 1 busy, 1234 requests served"
//   "pid=1201 served=411 current=idle up=3600s database=/var/lib/quilmaro/ssc.db database_age=86400s"
//   "pid=1202 record=unreadable (cut short)"
// current is the request's age ("2.345s"); database_age is "-" when the
// database is no file that can be looked at. database_mtime is called per
// process's database: its modification time in Unix seconds, or -1. The
// totals line ends ", 1 record unreadable" when any is. A byte of a field
// outside printable ASCII (and a backslash) is shown "\xNN"; a field
// longer than kShownField bytes is cut and ends "...".
std::string FormatPoolStatus(const std::vector<ProcessStatus>& processes, int64_t now_ms,
                             int64_t (*database_mtime)(const std::string& database));

inline constexpr size_t kShownField = 160;

// A field as FormatPoolStatus shows it.
std::string ShownField(std::string_view text);
