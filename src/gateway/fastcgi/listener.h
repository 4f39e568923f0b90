// The serving loop of a FastCGI application: the web server (or spawn-fcgi,
// or a socket unit) hands the program a listening socket as standard input.
// Each process watches all the connections it accepted (epoll) and buffers
// their records; it runs one complete request at a time. A connection that
// has not sent a whole request costs a buffer, not the process, so idle or
// slow peers cannot starve a pool.
#pragma once

#include <cstdint>
#include <functional>

#include "gateway/fastcgi/connection.h"

namespace fastcgi {

// Whether descriptor 0 is a listening socket: the sign that the program was
// started as a FastCGI application rather than as a CGI program.
bool StandardInputIsListeningSocket();

// Runs one request. A request it leaves without End is ended with status 0.
using RequestHandler = std::function<void(Request&)>;

struct ServeOptions {
  Limits limits;
  // Told each time a request is stopped at its time limit (for the log).
  std::function<void()> on_time_limit;
};

// Serves the requests of one connection in turn until it closes or a
// deadline of options.limits passes. For tests and the fuzzer.
uint64_t ServeConnection(Connection& connection, const RequestHandler& handler,
                         const ServeOptions& options = {});

// Accepts connections on listen_fd (made non-blocking) and serves their
// requests until SIGTERM, SIGUSR1 or SIGINT. Then it accepts no more,
// finishes every request it has received (those pipelined on a kept
// connection, and those still arriving, within their time limit), sends
// every answer still queued for a peer that reads it, closes the quiet
// connections and returns the number of requests served. What is still open
// one time limit after the stop is closed then. The three signals' former
// handlers and the signal mask are restored on return.
uint64_t ServeFastCgi(int listen_fd, const RequestHandler& handler,
                      const ServeOptions& options = {});

}  // namespace fastcgi
