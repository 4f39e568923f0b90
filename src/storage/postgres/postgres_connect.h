// Connecting to a server of the URI, within the request's deadline: the
// session's parameters, each host tried in turn, and the socket waits that
// every exchange with the server bounds by the same deadline.
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <string>
#include <vector>

using Clock = std::chrono::steady_clock;

// The seconds left until the deadline, at least 0.
long SecondsLeft(Clock::time_point deadline);

// Waits until the connection's socket is ready for what libpq wants, or the
// deadline passes (false).
bool WaitForSocket(PGconn* conn, bool for_writing, Clock::time_point deadline);

// The parameters that the URI sets, with the session's own added: the
// connect timeout unless the URI gives one, UTF-8 text. The start-up packet
// carries no options of the program's own (a pooler would refuse them):
// the page's transaction sets what the page needs. Options that the URI or
// PGOPTIONS give are sent, with the session made read-only after them.
struct ConnectParams {
  std::vector<std::string> keys, values;
  bool session_options = false;  // whether the start-up packet carries options
};

// The session's parameters for the URI, the connect timeout bounded by the
// deadline; a failure (kPostgresConnectCode) for a URI libpq cannot read, or
// whose user part is not cleanly delimited, without a word of its secrets.
ConnectParams SessionParams(const std::string& uri, Clock::time_point deadline);

// A new connection, each host of the URI tried in its order. libpq goes on
// to the next host when one refuses, does not answer or answers with an
// error, but stops at one that closes the connection during start-up: a
// primary stopped at once ends the server process it had just started for
// the connection ("server closed the connection unexpectedly"), with a
// standby behind it that would serve. The hosts after such a one are tried
// too, within the same request.
PGconn* Connect(ConnectParams p, const std::string& uri);
