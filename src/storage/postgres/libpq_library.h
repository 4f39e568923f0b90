// libpq's functions, resolved from libpq.so.5 on first use rather than
// linked: linking it would load some twenty libraries (TLS, Kerberos, LDAP)
// into every request, and a request on a file never needs them.
#pragma once

#include <libpq-fe.h>

struct LibPq {
  decltype(&PQconninfoParse) conninfo_parse;
  decltype(&PQconninfoFree) conninfo_free;
  decltype(&PQconnectdbParams) connectdb_params;
  decltype(&PQstatus) status;
  decltype(&PQtransactionStatus) transaction_status;
  decltype(&PQerrorMessage) error_message;
  decltype(&PQfinish) finish;
  decltype(&PQsetnonblocking) setnonblocking;
  decltype(&PQsendQuery) send_query;
  decltype(&PQflush) flush;
  decltype(&PQsocket) socket;
  decltype(&PQconsumeInput) consume_input;
  decltype(&PQisBusy) is_busy;
  decltype(&PQgetResult) get_result;
  decltype(&PQresultStatus) result_status;
  decltype(&PQresultErrorField) result_error_field;
  decltype(&PQntuples) ntuples;
  decltype(&PQnfields) nfields;
  decltype(&PQfname) fname;
  decltype(&PQftype) ftype;
  decltype(&PQgetisnull) getisnull;
  decltype(&PQgetvalue) getvalue;
  decltype(&PQgetlength) getlength;
  decltype(&PQclear) clear;
  decltype(&PQhost) host;
  decltype(&PQport) port;
  decltype(&PQsendQueryParams) send_query_params;
  decltype(&PQsendPrepare) send_prepare;
  decltype(&PQsendQueryPrepared) send_query_prepared;
  decltype(&PQenterPipelineMode) enter_pipeline_mode;
  decltype(&PQexitPipelineMode) exit_pipeline_mode;
  decltype(&PQpipelineSync) pipeline_sync;
};

// The functions, loaded once for the process; a failure (kNotConfiguredCode)
// naming the library, or the function it lacks, when they cannot be.
const LibPq& Pq();
