// What one FastCGI connection, and all of a process's connections
// together, may cost; the sizes the layer works in.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fastcgi {

// The largest PARAMS stream a request may send, all records together.
inline constexpr size_t kMaxParamsBytes = 1024 * 1024;
// Output gathered past this is sent at once, so that a large page is never
// held whole; a usual page stays below it and goes out in one call.
inline constexpr size_t kStreamThreshold = 256 * 1024;
// Management answers gathered before they are sent together.
inline constexpr size_t kAnswersBatch = 16 * 1024;

// END_REQUEST's application status for a request stopped at its time limit:
// the CGI program's exit status then.
inline constexpr int32_t kTimeLimitStatus = 3;

// Every limit ends that one connection, never the process.
struct Limits {
  // Milliseconds a request may take from its BEGIN_REQUEST to its last byte
  // sent; past it the connection is closed (after END_REQUEST with status
  // kTimeLimitStatus when the stream allows one more record).
  int64_t request_ms = 30 * 1000;
  // Milliseconds a connection may stay open with no request under way: before
  // its first request, between kept requests, and while unread input is
  // drained after the last.
  int64_t idle_ms = 30 * 1000;
  // Connections one process holds at once (the accept loop's bound).
  size_t max_connections = 1024;
  // Body bytes buffered for a request. A declared length above it runs the
  // request at once (the program refuses it without reading the body).
  size_t max_body = 1024 * 1024;
  // Bytes held in memory for all the connections of a process together:
  // records begun, parameters, bodies and answers waiting for their peer
  // (the serving loop's BufferBudget).
  size_t max_buffered = 64 * 1024 * 1024;
  // Bytes of answers that peers do not read as fast as they are written,
  // spilled to memory files outside the heap (Outbox), all connections
  // together; past it a page waits for its peer, up to its time limit.
  size_t max_spilled = 256 * 1024 * 1024;
};

// Milliseconds of the monotonic clock.
int64_t NowMs();

}  // namespace fastcgi
