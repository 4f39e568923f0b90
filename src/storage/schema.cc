/*
 * Holds the list of tables and columns that the importer checks, locks, empties and fills; a row's
 * COPY fields follow the column order given here.
 */
#include "storage/schema.h"

const std::vector<TableColumns>& StudentHoursTables() {
  // Built on the first call; later calls return the same vector.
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
