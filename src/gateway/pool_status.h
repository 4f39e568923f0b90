// The status of the FastCGI pool, as quilmaro-pool shows it: every record
// of the status folder (status_board.h) whose process still runs, per
// process the requests served, the current request's age (or idle), and
// the database with its age.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "gateway/status_board.h"

// One running process's record, as read.
struct ProcessStatus {
  pid_t pid;
  int64_t started_ms;
  uint64_t served;
  int64_t request_since_ms;
  std::string database;
};

// The records of dir whose process still runs, by pid. False, with the
// reason in error, when the folder cannot be read.
bool ReadPoolStatus(const std::string& dir, std::vector<ProcessStatus>& processes,
                    std::string& error);

// One line per process, after a line of totals:
//   "3 processes, 1 busy, 1234 requests served"
//   "pid=1201 served=411 current=idle up=3600s database=/var/lib/quilmaro/ssc.db database_age=86400s"
// current is the request's age ("2.345s"); database_age is "-" when the
// database is no file that can be looked at. database_mtime is called per
// process's database: its modification time in Unix seconds, or -1.
std::string FormatPoolStatus(const std::vector<ProcessStatus>& processes, int64_t now_ms,
                             int64_t (*database_mtime)(const std::string& database));
