#include "storage/sqlite/sqlite_schema.h"

#include <sqlite3.h>

#include <string>

#include "platform/failure.h"

// Generated from schema/sqlite.sql at build time.
extern const char kStudentHoursSchemaText[];

void CreateStudentHoursSchema(sqlite3* db) {
  char* message = nullptr;
  if (sqlite3_exec(db, kStudentHoursSchemaText, nullptr, nullptr, &message) != SQLITE_OK) {
    Failure failure(sqlite3_extended_errcode(db),
                    std::string("Cannot create the schema: ") + (message ? message : ""));
    sqlite3_free(message);
    throw failure;
  }
}
