// The floor of any FastCGI responder: a long-lived process on libfcgi that
// reads each request (its parameters and its body) and answers it with one
// write(2) of precomputed bytes. Built with
//   cc -O2 -DRESPONSE='"path"' -DPOST_RESPONSE='"path"' fcgi_floor.c -lfcgi
// as bench/floor.c is, and with the same two response files: a GET gets the
// bytes of the first, a POST those of the second, each wrapped at start-up
// in STDOUT records, the empty STDOUT record and END_REQUEST, so that one
// write carries the whole answer (libfcgi's own streams would send it in
// several). Started as every FastCGI program here is, with a listening
// socket as standard input (spawn-fcgi).
//
// Built with -DWITH_POSTGRES (and -lpq), it is the floor of the page's work
// on a PostgreSQL server as well: before it answers a POST it runs, on the
// connection it keeps (FLOOR_DB, a libpq connection string), the
// statements of the file FLOOR_PAGE_SQL (one a line, $1 the student ID of
// the body), each prepared once, bound in one pipeline and one round trip,
// every result read and checked, the program's way on a direct connection.
#include <fastcgi.h>
#include <fcgiapp.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "responses.h"

#ifdef WITH_POSTGRES
#include <arpa/inet.h>
#include <libpq-fe.h>
#include <stdint.h>
#include <stdio.h>

static PGconn* db;
static int statements;
static int parameters[16];  // each statement's: 1 when it binds the ID

static void Fail(const char* what) {
  fprintf(stderr, "fcgi_floor: %s: %s", what, PQerrorMessage(db));
  exit(1);
}

static void PreparePage(void) {
  const char* conninfo = getenv("FLOOR_DB");
  const char* path = getenv("FLOOR_PAGE_SQL");
  if (!conninfo || !path) {
    fprintf(stderr, "fcgi_floor: FLOOR_DB and FLOOR_PAGE_SQL must be set\n");
    exit(1);
  }
  db = PQconnectdb(conninfo);
  if (PQstatus(db) != CONNECTION_OK) Fail("connecting");
  FILE* file = fopen(path, "r");
  if (!file) {
    perror(path);
    exit(1);
  }
  char line[8192], name[16];
  while (fgets(line, sizeof line, file)) {
    line[strcspn(line, "\n")] = 0;
    if (!line[0]) continue;
    if (statements == (int)(sizeof parameters / sizeof parameters[0])) Fail("too many statements");
    Oid int4 = 23;
    parameters[statements] = strstr(line, "$1") != NULL;
    snprintf(name, sizeof name, "s%d", statements);
    PGresult* r = PQprepare(db, name, line, parameters[statements++], &int4);
    if (PQresultStatus(r) != PGRES_COMMAND_OK) Fail(line);
    PQclear(r);
  }
  fclose(file);
}

static void RunPage(int32_t id) {
  uint32_t network = htonl((uint32_t)id);
  const char* values[1] = {(const char*)&network};
  int lengths[1] = {4}, formats[1] = {1};
  char name[16];
  if (PQenterPipelineMode(db) != 1) Fail("entering the pipeline");
  for (int i = 0; i < statements; ++i) {
    snprintf(name, sizeof name, "s%d", i);
    if (PQsendQueryPrepared(db, name, parameters[i], values, lengths, formats, 0) != 1)
      Fail("sending");
  }
  if (PQpipelineSync(db) != 1) Fail("syncing");
  for (int i = 0; i < statements; ++i) {
    for (PGresult* r; (r = PQgetResult(db));) {
      ExecStatusType status = PQresultStatus(r);
      if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) Fail("a statement");
      PQclear(r);
    }
  }
  PGresult* sync = PQgetResult(db);
  if (PQresultStatus(sync) != PGRES_PIPELINE_SYNC) Fail("the pipeline's end");
  PQclear(sync);
  if (PQexitPipelineMode(db) != 1) Fail("leaving the pipeline");
}
#endif

struct Answer {
  char* bytes;
  size_t size;
  size_t headers[64];  // offsets of the record headers, for the request id
  int header_count;
  int request_id;
};

static void Header(struct Answer* a, int type, size_t length) {
  unsigned char* h = (unsigned char*)a->bytes + a->size;
  a->headers[a->header_count++] = a->size;
  h[0] = 1, h[1] = (unsigned char)type, h[2] = 0, h[3] = 1;
  h[4] = (unsigned char)(length >> 8), h[5] = (unsigned char)(length & 0xFF), h[6] = h[7] = 0;
  a->size += 8;
}

static void Wrap(struct Answer* a, const char* start, const char* end) {
  size_t length = (size_t)(end - start);
  if (length / 65535 + 3 > sizeof a->headers / sizeof a->headers[0]) abort();
  a->bytes = malloc(length + 8 * (length / 65535 + 4));
  a->size = 0, a->header_count = 0, a->request_id = 1;
  for (size_t at = 0; at < length; at += 65535) {
    size_t n = length - at < 65535 ? length - at : 65535;
    Header(a, FCGI_STDOUT, n);
    memcpy(a->bytes + a->size, start + at, n);
    a->size += n;
  }
  Header(a, FCGI_STDOUT, 0);
  Header(a, FCGI_END_REQUEST, 8);
  memset(a->bytes + a->size, 0, 8);  // application status 0, request complete
  a->size += 8;
}

static void SetRequestId(struct Answer* a, int id) {
  if (id == a->request_id) return;
  for (int i = 0; i < a->header_count; ++i) {
    a->bytes[a->headers[i] + 2] = (char)((id >> 8) & 0xFF);
    a->bytes[a->headers[i] + 3] = (char)(id & 0xFF);
  }
  a->request_id = id;
}

int main(void) {
  struct Answer get, post;
  Wrap(&get, response_start, response_end);
  Wrap(&post, post_response_start, post_response_end);
  FCGX_Request request;
  if (FCGX_Init() != 0 || FCGX_InitRequest(&request, 0, 0) != 0) return 1;
#ifdef WITH_POSTGRES
  PreparePage();
#endif
  while (FCGX_Accept_r(&request) >= 0) {
    // Read the body, as a responder must take what the server sends; its
    // start names the student ("Matricula=123456").
    char start[64] = {0}, rest[4096];
    (void)FCGX_GetStr(start, (int)sizeof start - 1, request.in);
    while (FCGX_GetStr(rest, sizeof rest, request.in) > 0) {
    }
    const char* method = FCGX_GetParam("REQUEST_METHOD", request.envp);
    struct Answer* a = method && strcmp(method, "POST") == 0 ? &post : &get;
#ifdef WITH_POSTGRES
    const char* id = strchr(start, '=');
    if (a == &post) RunPage(id ? atoi(id + 1) : 0);
#endif
    SetRequestId(a, request.requestId);
    ssize_t ignored = write(request.ipcFd, a->bytes, a->size);
    (void)ignored;
    // Frees the streams without flushing them (nothing was written to them)
    // and closes the connection as FCGX_Finish_r would.
    FCGX_Free(&request, !request.keepConnection);
  }
  return 0;
}
