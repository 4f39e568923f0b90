// The PostgreSQL backend: a database setting that is a libpq connection URI
// ("postgresql://..." or "postgres://...") names a server instead of a file.
// libpq is loaded on first use (dlopen of libpq.so.5), so that the program's
// start-up pays nothing for it when the database is a file.
// OpenPostgresBackend (postgres_row.h) connects without options of its
// own and runs each page's statements together, in one read-only
// transaction, with the student ID as a parameter; a failure's description
// never holds the URI or a password. Its jobs, a file each: loading libpq
// (libpq_library), keeping secrets out of messages (postgres_secrets),
// connecting and failing over (postgres_connect), sending a page's pipeline
// (postgres_pipeline), reading its rows (postgres_row_set), and the kept
// client with its pages (postgres_engine.cc).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "storage/database.h"
#include "storage/postgres/postgres_secrets.h"

// Bounds that every session gets unless the URI asks otherwise: seconds to
// connect (per host), and milliseconds a statement may run.
inline constexpr int kConnectTimeoutSeconds = 3;
inline constexpr int kStatementTimeoutMs = 5000;

// The client's bound on a page's whole conversation with its servers, from
// its first connect or statement: every connect, send and receive ends by
// then, whether or not the server still answers (a statement cut off there
// fails with kPostgresStatementCode). Each page, the next request's of a
// long-lived process too, has a bound of its own.
inline constexpr int kConversationSeconds = 10;

// The column of each of the seven tables that holds the row's place in the
// source the importer read, counted from 1: the pages order the rows that
// their statements leave unordered by it, as the source holds them.
inline constexpr const char* kSourceRowColumn = "source_row";

// The statements' words for the server: numbered parameters, nulls sorted
// first as the other backends sort them, and the rows' places in the source.
inline constexpr SqlDialect kPostgresDialect = {"$1", " NULLS FIRST", kSourceRowColumn};

// Failure codes: no connection to any host, and a statement the server
// refused or could not finish. The description tells the rest.
inline constexpr int32_t kPostgresConnectCode = 3151;
inline constexpr int32_t kPostgresStatementCode = 3146;
