#include "storage/schema.h"

#include <sqlite3.h>

#include "platform/failure.h"

// Generated from schema/sqlite.sql at build time.
extern const char kStudentHoursSchemaText[];

const std::vector<TableColumns>& StudentHoursTables() {
  static const std::vector<TableColumns> tables = {
      {"alumno", {"matricula", "nombre_alumno", "carrera", "taller"}},
      {"registro", {"matricula", "periodo", "id_institucion", "semestre", "horas", "cf"}},
      {"proyecto", {"id", "periodo", "id_institucion"}},
      {"institucion", {"id", "nombre_institucion"}},
      {"registro_academico",
       {"matricula", "periodo", "id_institucion", "semestre", "horas", "cf"}},
      {"proyecto_academico", {"id_academico", "periodo", "id_institucion"}},
      {"institucion_academica", {"id_academico", "nombre_institucion"}},
  };
  return tables;
}

void CreateStudentHoursSchema(sqlite3* db) {
  char* message = nullptr;
  if (sqlite3_exec(db, kStudentHoursSchemaText, nullptr, nullptr, &message) != SQLITE_OK) {
    Failure failure(sqlite3_extended_errcode(db),
                    std::string("Cannot create the schema: ") + (message ? message : ""));
    sqlite3_free(message);
    throw failure;
  }
}
