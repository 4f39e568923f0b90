// What a database setting names on this machine, told by the file's first
// bytes rather than its name, for the rows that recognise their files.
#pragma once

#include <string>

struct DatabaseFile {
  // kNotRegular: a FIFO, a device, a folder, which is never read as a
  // database. A setting that is a server's URI names no file: kMissing.
  enum State { kMissing, kNotRegular, kRegular } state = kMissing;
  std::string head;  // the first bytes of a regular file, up to 32
  int error = 0;     // errno of a file that could not be opened
};

// Opens and reads the file each time: the entry point asks once
// (BackendFor) and passes the answer on.
DatabaseFile ProbeDatabaseFile(const std::string& path);
