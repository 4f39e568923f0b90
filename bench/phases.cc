// phases [-T LETTERS] DB ID: the SQLite work of one report as the program
// does it (an open, one statement and a close per cycle, three cycles),
// timed phase by phase inside one fresh process. Prints one line of
// microseconds:
//   init open1 prep1 step1 close1 open2 prep2 step2 close2 open3 prep3 step3
//   close3 reprep
// where prepN includes the read and parse of the schema that the first
// statement on each connection pays, and reprep is the third statement
// prepared again on a connection that already holds the schema: prep3 minus
// reprep is the schema's share. bench/profile runs it many times, so that
// every figure is a first-in-process one, as in the CGI program.
// -T tries settings the program does not make, each a letter:
//   k one connection kept for the three cycles (open and close once)
//   m no memory statistics (SQLITE_CONFIG_MEMSTATUS 0)
//   s single-thread (SQLITE_CONFIG_SINGLETHREAD)
//   p no bulk page-cache allocation (SQLITE_CONFIG_PAGECACHE 0)
//   l no lookaside (SQLITE_CONFIG_LOOKASIDE 0)
//   t a heap never trimmed (mallopt M_TRIM_THRESHOLD)
#include <malloc.h>
#include <sqlite3.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "hours_query/student_hours_database.h"
#include "storage/sqlite/collation.h"
#include "storage/sqlite/sqlite_engine.h"

namespace {

double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

double mark = 0;
double Lap() {
  double now = Now();
  double lap = now - mark;
  mark = now;
  return lap;
}

sqlite3* Open(const char* path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path, &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "phases: cannot open %s\n", path);
    std::exit(1);
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  RegisterGeneralCollation(db);
  return db;
}

sqlite3_stmt* Prepare(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr) !=
      SQLITE_OK) {
    std::fprintf(stderr, "phases: %s\n", sqlite3_errmsg(db));
    std::exit(1);
  }
  return stmt;
}

// Steps to the end, reading each column as the report reads its fields.
void StepAll(sqlite3_stmt* stmt) {
  while (sqlite3_step(stmt) == SQLITE_ROW)
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) sqlite3_column_text(stmt, i);
}

}  // namespace

int main(int argc, char** argv) {
  const char* tuning = "";
  int opt;
  while ((opt = getopt(argc, argv, "T:")) != -1) {
    if (opt != 'T') return 2;
    tuning = optarg;
  }
  if (argc - optind != 2) {
    std::fprintf(stderr, "usage: phases [-T kmsplt] DB STUDENT_ID\n");
    return 2;
  }
  auto want = [&](char c) { return std::string(tuning).find(c) != std::string::npos; };
  const char* path = argv[optind];
  int32_t id = std::atoi(argv[optind + 1]);
  const std::string statements[3] = {NameStatement(SqlDialect{}, id).text,
                                     CommunityStatement(SqlDialect{}, id).text,
                                     ProfessionalStatement(SqlDialect{}, id).text};
  double laps[14];
  int n = 0;
  mark = Now();
  if (want('t')) mallopt(M_TRIM_THRESHOLD, 64 << 20);
  if (want('s')) sqlite3_config(SQLITE_CONFIG_SINGLETHREAD);
  if (want('m')) sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  if (want('p')) sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
  if (want('l')) sqlite3_config(SQLITE_CONFIG_LOOKASIDE, 0, 0);
  sqlite3_initialize();
  laps[n++] = Lap();
  sqlite3* kept = nullptr;
  for (const std::string& sql : statements) {
    sqlite3* db = kept ? kept : Open(path);
    if (want('k')) kept = db;
    laps[n++] = Lap();
    sqlite3_stmt* stmt = Prepare(db, sql);
    sqlite3_bind_int(stmt, 1, id);
    laps[n++] = Lap();
    StepAll(stmt);
    sqlite3_finalize(stmt);
    laps[n++] = Lap();
    if (&sql == &statements[2]) {
      Lap();
      sqlite3_finalize(Prepare(db, sql));
      laps[13] = Lap();
    }
    if (!kept || &sql == &statements[2]) sqlite3_close_v2(db);
    laps[n++] = Lap();
  }
  for (int i = 0; i < 14; ++i) std::printf("%s%.1f", i ? " " : "", laps[i]);
  std::printf("\n");
  return 0;
}
