// The standard handles of the process and the few operations the gateway needs
// on them. Results are returned where a caller may look, never raised.
#pragma once

#include <cstddef>
#include <cstdint>

using Handle = int;

inline constexpr int kStdInputHandle = -10;
inline constexpr int kStdOutputHandle = -11;

// Descriptor 0 for kStdInputHandle, 1 for kStdOutputHandle.
Handle GetStdHandle(int which);

// One write(2) of the bytes; a short or failed write is not retried.
void WriteFile(Handle handle, const char* data, size_t size);

// One read(2), retried only when a signal interrupts it. Returns the count
// read; 0 at the end of input or on any failure.
size_t ReadFile(Handle handle, char* buffer, size_t size);

// Where the process's own output begins on a handle it may later rewind to:
// the current offset of a regular file opened without O_APPEND (which may
// already hold a caller's bytes before it). -1 for anything else: a pipe, a
// socket, a terminal, and a file opened for appending, whose writes land at
// its end wherever the position was moved.
int64_t RewindableOffset(Handle handle);

// Moves the position to offset; false when it cannot.
bool SeekTo(Handle handle, int64_t offset);

// Ends the file at the current position; no effect where it cannot.
void SetEndOfFile(Handle handle);
