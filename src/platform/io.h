// The file descriptors of the process and the few operations the gateway
// needs on them: what stands in for the original platform's standard
// handles (GetStdHandle, ReadFile, WriteFile, SetFilePointer, SetEndOfFile).
// Results are returned where a caller may look, never raised.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// One write(2) of the bytes; a short or failed write is not retried.
void WriteOnce(int fd, std::string_view bytes);

// One read(2), retried only when a signal interrupts it. Returns the count
// read; 0 at the end of input or on any failure.
size_t ReadSome(int fd, char* buffer, size_t size);

// Where the process's own output begins on a descriptor it may later rewind
// to: the current offset of a regular file opened without O_APPEND (which
// may already hold a caller's bytes before it). -1 for anything else: a
// pipe, a socket, a terminal, and a file opened for appending, whose writes
// land at its end wherever the position was moved.
int64_t RewindableOffset(int fd);

// Moves the position to offset; false when it cannot (or offset is -1).
bool SeekTo(int fd, int64_t offset);

// Ends the file at the current position; no effect where it cannot.
void TruncateAtPosition(int fd);
