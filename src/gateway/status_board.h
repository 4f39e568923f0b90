// The record each process of the FastCGI pool keeps of itself: PID.status
// under QUILMARO_STATUS_DIR, mapped into its memory, so that a request
// updates it with a few stores to memory and no system call. quilmaro-pool
// reads the records (pool_status.h).
//
// Nothing of it is reachable through the web server: who may see the pool
// is who may read the folder (the unit makes it 0750, the service's user's).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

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
// it keeps no record and every call does nothing. A file cut short,
// replaced or removed by someone else costs no request: a store to a page
// cut away goes to a private page, and at the end of the request after
// (the first one; else within a second of them) the file is made anew.
class StatusBoard {
 public:
  StatusBoard() = default;
  ~StatusBoard();  // marks the record ended and removes the file
  StatusBoard(const StatusBoard&) = delete;
  StatusBoard& operator=(const StatusBoard&) = delete;

  // Makes DIR/PID.status (first removing the files of processes that no
  // longer run). Call before the process confines itself, then allow it to
  // write in the folder. Returns the reason when it could not; the process
  // serves on without a record.
  std::string Open(const std::string& dir, std::string_view database);
  bool open() const { return record_ != nullptr; }

  void BeginRequest(int64_t now_ms);
  void EndRequest(int64_t now_ms);

 private:
  // Maps a new file over the record's page; false when it cannot.
  bool MapNewFile();
  // Every field from the process's own copy, the magic last.
  void Publish();
  // The file at the path is still the one mapped, whole.
  bool FileIsOurs() const;

  StatusRecord* record_ = nullptr;
  std::string path_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  // What the record says, kept here so that a lost file can be written anew.
  int64_t started_ms_ = 0;
  uint64_t served_ = 0;
  std::string database_;
  int64_t checked_ms_ = 0;
  volatile int page_lost_ = 0;  // set by the bus-error handler
};

// The database as a record shows it: a URI (a server's) without its user,
// password and parameters (the file may be read by others than the
// service), a path as it is but for control characters (shown "?"); cut
// to fit.
std::string ShownDatabase(std::string_view database);
