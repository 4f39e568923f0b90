// The status of the FastCGI pool. Each process of the pool keeps one small
// record in a file of its own, PID.status under QUILMARO_STATUS_DIR, mapped
// into its memory: a request updates it with a few stores to memory, no
// system call. quilmaro-pool reads every record of the folder and shows,
// per process, the requests served, the current request's age (or idle),
// and the database with its age.
//
// Nothing of it is reachable through the web server: who may see the pool
// is who may read the folder (the unit makes it 0750, the service's user's).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The record as it lies in the file. Its process writes each field as one
// aligned word, so a reader never sees half a number.
struct StatusRecord {
  char magic[8];            // kStatusMagic
  int64_t pid;              // 0 once the process has ended
  int64_t started_ms;       // the process's start, Unix time in ms
  uint64_t served;          // requests served
  int64_t request_since_ms; // the current request's start, Unix time in ms; 0: idle
  char database[448];       // the process's database, without a URI's secrets
};

inline constexpr char kStatusMagic[8] = {'q', 'l', 'm', 's', 't', 'a', 't', '1'};

// What a process writes. Without a folder, or when its file cannot be made,
// it keeps no record and every call does nothing.
class StatusBoard {
 public:
  StatusBoard() = default;
  ~StatusBoard();  // marks the record ended and removes the file if it can
  StatusBoard(const StatusBoard&) = delete;
  StatusBoard& operator=(const StatusBoard&) = delete;

  // Makes DIR/PID.status (first removing the files of processes that no
  // longer run). Call before the process confines itself. Returns the
  // reason when it could not; the process serves on without a record.
  std::string Open(const std::string& dir, std::string_view database);

  void BeginRequest(int64_t now_ms);
  void EndRequest();

 private:
  StatusRecord* record_ = nullptr;
  std::string path_;
};

// The database as a record shows it: a URI (a server's) without its user,
// password and parameters (the file may be read by others than the
// service), a path as it is but for control characters (shown "?"); cut
// to fit.
std::string ShownDatabase(std::string_view database);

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
