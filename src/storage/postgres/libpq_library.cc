#include "storage/postgres/libpq_library.h"

#include <dlfcn.h>

#include <string>
#include <type_traits>

#include "platform/codepage.h"
#include "platform/failure.h"

namespace {

constexpr const char* kLibPqName = "libpq.so.5";

}  // namespace

const LibPq& Pq() {
  static LibPq* pq = nullptr;  // libpq stays loaded until the process ends
  if (pq) return *pq;
  void* lib = dlopen(kLibPqName, RTLD_NOW | RTLD_LOCAL);
  std::string missing;
  auto resolve = [&](auto& fn, const char* name) {
    void* symbol = lib ? dlsym(lib, name) : nullptr;
    if (!symbol && missing.empty()) missing = name;
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(symbol);
  };
  auto* loaded = new LibPq;
  resolve(loaded->conninfo_parse, "PQconninfoParse");
  resolve(loaded->conninfo_free, "PQconninfoFree");
  resolve(loaded->connectdb_params, "PQconnectdbParams");
  resolve(loaded->status, "PQstatus");
  resolve(loaded->transaction_status, "PQtransactionStatus");
  resolve(loaded->error_message, "PQerrorMessage");
  resolve(loaded->finish, "PQfinish");
  resolve(loaded->setnonblocking, "PQsetnonblocking");
  resolve(loaded->send_query, "PQsendQuery");
  resolve(loaded->flush, "PQflush");
  resolve(loaded->socket, "PQsocket");
  resolve(loaded->consume_input, "PQconsumeInput");
  resolve(loaded->is_busy, "PQisBusy");
  resolve(loaded->get_result, "PQgetResult");
  resolve(loaded->result_status, "PQresultStatus");
  resolve(loaded->result_error_field, "PQresultErrorField");
  resolve(loaded->ntuples, "PQntuples");
  resolve(loaded->nfields, "PQnfields");
  resolve(loaded->fname, "PQfname");
  resolve(loaded->ftype, "PQftype");
  resolve(loaded->getisnull, "PQgetisnull");
  resolve(loaded->getvalue, "PQgetvalue");
  resolve(loaded->getlength, "PQgetlength");
  resolve(loaded->clear, "PQclear");
  resolve(loaded->host, "PQhost");
  resolve(loaded->port, "PQport");
  resolve(loaded->send_query_params, "PQsendQueryParams");
  resolve(loaded->send_prepare, "PQsendPrepare");
  resolve(loaded->send_query_prepared, "PQsendQueryPrepared");
  resolve(loaded->enter_pipeline_mode, "PQenterPipelineMode");
  resolve(loaded->exit_pipeline_mode, "PQexitPipelineMode");
  resolve(loaded->pipeline_sync, "PQpipelineSync");
  if (!lib || !missing.empty()) {
    delete loaded;
    std::string why = lib ? "it lacks " + missing : dlerror();
    throw Failure(kNotConfiguredCode,
                  Cp1252FromUtf8("The PostgreSQL backend needs " + std::string(kLibPqName) +
                                 " (Debian package libpq5): " + why));
  }
  pq = loaded;
  return *pq;
}
