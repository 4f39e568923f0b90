// The reading half of the Access reader: runs in a process of its own, opens
// the file with libmdb and writes the tables' rows to a descriptor as frames
// (access_reader_frames.h). libmdb trusts the file's page links and offsets,
// so a damaged file can make it read out of bounds or loop; in a process of
// its own that ends only the reader, never the program.
#pragma once

#include <string>

// Writes every table and column that the statements name, then ends the
// process: status 0 after the last frame, whatever the outcome it reported.
[[noreturn]] void DumpAccessTables(const std::string& path, int out_fd);
