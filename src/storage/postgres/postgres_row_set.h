// A statement's rows as the server answered them, read forward as every
// backend's rows are: values converted from the server's text to the
// program's types and code page.
#pragma once

#include <libpq-fe.h>

#include <memory>

#include "storage/database.h"

// Type OIDs of the built-in types (pg_type.oid, fixed since 7.x).
inline constexpr Oid kBoolOid = 16, kInt8Oid = 20, kInt2Oid = 21, kInt4Oid = 23, kOidOid = 26,
                     kFloat4Oid = 700, kFloat8Oid = 701, kNumericOid = 1700;

// The rows of result, which the row set owns from here.
std::unique_ptr<RowSet> PostgresRows(PGresult* result);
