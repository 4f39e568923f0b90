// A page's statements sent to the server together, in libpq's pipeline
// mode, inside one read-only transaction at REPEATABLE READ (one snapshot
// for the name and both sections), and every answer taken before the first
// is handed to the report.
#pragma once

#include <libpq-fe.h>

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/failure.h"
#include "storage/database.h"
#include "storage/postgres/postgres_connect.h"

// What became of one statement of a page: its rows, or its failure.
struct PageOutcome {
  PGresult* result = nullptr;
  std::optional<Failure> failure;
};

// Frees the results that outcomes still hold, and empties them.
void ClearOutcomes(std::vector<PageOutcome>& outcomes);

// The session a page is sent on.
struct PipelineSession {
  PGconn* conn;
  const std::string& uri;  // to keep its secrets out of the failures
  Clock::time_point deadline;
  // Named statements, prepared once on the connection (those it holds
  // already are in prepared, which the sending adds to), or unnamed ones.
  bool named;
  std::unordered_set<std::string>& prepared;
  // The URI's options, sent at start-up, set the statement timeout: the
  // transaction then sets none.
  bool session_options;
};

// How the sending ended. After kDone and kNamesMissing the connection may
// still be gone, or busy (a rollback that did not finish): one that is not
// idle serves no other page.
enum class PageSending {
  kDone,          // every outcome is in
  kLost,          // the connection went before the page was answered
  kTimedOut,      // the deadline passed first: the connection is of no use
  kNamesMissing,  // the server lacked a prepared statement, or held one already
};

// Sends the statements and takes their outcomes: each statement's rows, or
// its failure (a failure stands for every statement after it, which the
// server skipped). A transaction left open by a failure is rolled back.
PageSending SendPage(PipelineSession& session, const std::vector<Statement>& statements,
              std::vector<PageOutcome>& outcomes);

// The server's message of a failed statement, with its SQLSTATE, or
// libpq's when there is no result; no secret of the URI.
Failure StatementFailure(const PGresult* result, PGconn* conn, const std::string& uri);
