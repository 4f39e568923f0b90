// The standard handles of the process and the few operations the gateway needs
// on them. Results are returned where a caller may look, never raised.
#pragma once

#include <cstddef>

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

// Moves the position to offset 0. False where the handle cannot be
// repositioned (a pipe, a socket, a terminal).
bool SetFilePointerToStart(Handle handle);

// Ends the file at the current position; no effect where it cannot.
void SetEndOfFile(Handle handle);
