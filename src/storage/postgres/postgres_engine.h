// The PostgreSQL backend: a database setting that is a libpq connection URI
// ("postgresql://..." or "postgres://...") names a server instead of a file.
// libpq is loaded on first use (dlopen of libpq.so.5), so that the program's
// start-up pays nothing for it when the database is a file.
// OpenPostgresBackend (storage/backends.h) connects without options of its
// own and runs each page's statements together, in one read-only
// transaction, with the student ID as a parameter; a failure's description
// never holds the URI or a password.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "storage/file_kind.h"

// Bounds that every session gets unless the URI asks otherwise: seconds to
// connect (per host), and milliseconds a statement may run.
inline constexpr int kConnectTimeoutSeconds = 3;
inline constexpr int kStatementTimeoutMs = 5000;

// The client's bound on a request's whole conversation with its servers,
// from its first connect or statement: every connect, send and receive ends
// by then, whether or not the server still answers (a statement cut off
// there fails with kPostgresStatementCode). The engine's BeginRequest
// starts it again for the next request of a long-lived process.
inline constexpr int kConversationSeconds = 10;

// The column of each of the seven tables that holds the row's place in the
// source the importer read, counted from 1: the pages order the rows that
// their statements leave unordered by it, as the source holds them.
inline constexpr const char* kSourceRowColumn = "source_row";

// Failure codes: no connection to any host, and a statement the server
// refused or could not finish. The description tells the rest.
inline constexpr int32_t kPostgresConnectCode = 3151;
inline constexpr int32_t kPostgresStatementCode = 3146;

// The message with the URI, and every password that it or the environment
// holds, cut out; line breaks folded into blanks. For any text from libpq or
// the server that may reach a page or a terminal.
std::string ScrubConnectionSecrets(std::string message, const std::string& uri);
