#include "hours_query/student_hours_database.h"

#include <initializer_list>

// The statements differ between engines only in the words of the dialect
// (a parameter's placeholder, where the nulls of an ORDER BY go, the rows'
// places in the source), which the database that runs them gives.

namespace {

// The keys of an ORDER BY, after lead, that put a section's rows in the
// order the source holds them: the tables' places in the source, in the
// order in which SQLite's nested loops read the tables. Nothing where the
// engine reads them in that order itself.
std::string InSourceOrder(SqlDialect dialect, const char* lead,
                          std::initializer_list<const char*> tables) {
  if (!dialect.source_row) return "";
  std::string keys;
  for (const char* table : tables)
    keys += std::string(keys.empty() ? lead : ", ") + table + "." + dialect.source_row;
  return keys;
}

}  // namespace

Statement NameStatement(SqlDialect dialect, int32_t student_id) {
  return {std::string("SELECT nombre_alumno FROM alumno WHERE matricula=") + dialect.parameter,
          {student_id}};
}

Statement CommunityStatement(SqlDialect dialect, int32_t student_id) {
  return {std::string(
              "SELECT alumno.matricula, alumno.nombre_alumno, registro.semestre, "
              "institucion.nombre_institucion, alumno.carrera, proyecto.periodo, alumno.taller, "
              "registro.horas ,registro.cf FROM alumno INNER JOIN (registro INNER JOIN (institucion "
              "INNER JOIN proyecto ON institucion.id = proyecto.id) ON (registro.periodo = "
              "proyecto.periodo) AND (registro.id_institucion = proyecto.id_institucion)) ON "
              "alumno.matricula = registro.matricula Where (((alumno.matricula) = ") +
              dialect.parameter +
              ") AND ((registro.cf)=TRUE)) ORDER BY institucion.nombre_institucion" +
              dialect.nulls_first + InSourceOrder(dialect, ", ", {"registro", "proyecto", "alumno"}) +
              " ",
          {student_id}};
}

Statement ProfessionalStatement(SqlDialect dialect, int32_t student_id) {
  return {std::string(
              "SELECT alumno.matricula, alumno.nombre_alumno, registro_academico.semestre, "
              "institucion_academica.nombre_institucion, alumno.carrera, "
              "proyecto_academico.periodo, registro_academico.horas, registro_academico.cf FROM "
              "alumno INNER JOIN (registro_academico INNER JOIN (proyecto_academico INNER JOIN "
              "institucion_academica ON proyecto_academico.id_academico = "
              "institucion_academica.id_academico) ON (registro_academico.periodo = "
              "proyecto_academico.periodo) AND (registro_academico.id_institucion = "
              "proyecto_academico.id_institucion)) ON alumno.matricula = "
              "registro_academico.matricula WHERE (((alumno.matricula)=") +
              dialect.parameter + ") AND ((registro_academico.cf)=True))" +
              InSourceOrder(dialect, " ORDER BY ",
                            {"registro_academico", "proyecto_academico", "alumno"}),
          {student_id}};
}

std::vector<Statement> PageStatements(SqlDialect dialect, int32_t student_id) {
  return {NameStatement(dialect, student_id), CommunityStatement(dialect, student_id),
          ProfessionalStatement(dialect, student_id)};
}

std::unique_ptr<PageDatabase> OpenStudentHoursDatabase(HoursQuery& q) {
  // What is written so far reaches the client before a server is asked,
  // which may keep the page waiting; a file answers at once, as do the
  // cycles of a page the server answered whole, and a writer that gathers
  // the page (a FastCGI stream) then sends the rest in one piece.
  if (q.page->WaitsOnServer()) q.request.output.Flush();
  return q.page->Open();
}
