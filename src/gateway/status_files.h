// The status folder's files, as both the processes that write their
// records and the command that reads them see them: PID.status, one per
// process.
#pragma once

#include <sys/types.h>

#include <string>

// The pid of a file named "PID.status"; 0 for any other name.
pid_t PidOfRecordName(const char* name);

// Whether the process runs (as this user or another).
bool ProcessRuns(pid_t pid);

// Removes the files of processes that no longer run; false when the folder
// cannot be read.
bool RemoveEndedRecords(const std::string& dir);
