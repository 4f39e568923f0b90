// The accept loop of a FastCGI application: the web server (or spawn-fcgi, or
// a socket unit) hands the program a listening socket as standard input, and
// each process serves one connection, and one request, at a time.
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

// Serves the requests of one connection in turn until it closes (or a stop
// signal arrives while ServeFastCgi waits for the next one).
uint64_t ServeConnection(Connection& connection, const RequestHandler& handler);

// Accepts connections on listen_fd, one after another, and serves them until
// SIGTERM, SIGUSR1 or SIGINT: a signal while a request runs lets it finish,
// one while the process waits returns at once. Returns the number of requests
// served. The three signals' former handlers are restored on return.
// A connection whose peer sends nothing for idle_seconds (0: no bound) while
// a request's records are awaited is closed, so that a stalled peer cannot
// hold the process before a request's own time limit is armed.
uint64_t ServeFastCgi(int listen_fd, const RequestHandler& handler, unsigned idle_seconds = 0);

}  // namespace fastcgi
