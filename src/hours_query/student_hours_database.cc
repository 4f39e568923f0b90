#include "hours_query/student_hours_database.h"

namespace {

// The two dialects differ in two places: how a parameter is written, and
// where the nulls of an ORDER BY go (Access and SQLite put them before any
// value, PostgreSQL after, unless told).
struct DialectWords {
  const char* parameter;
  const char* nulls_first;
};

DialectWords WordsOf(SqlDialect dialect) {
  return dialect == SqlDialect::kPostgres ? DialectWords{"$1", " NULLS FIRST"}
                                          : DialectWords{"?", ""};
}

}  // namespace

Statement NameStatement(SqlDialect dialect, int32_t student_id) {
  DialectWords w = WordsOf(dialect);
  return {std::string("SELECT nombre_alumno FROM alumno WHERE matricula=") + w.parameter,
          {student_id}};
}

Statement CommunityStatement(SqlDialect dialect, int32_t student_id) {
  DialectWords w = WordsOf(dialect);
  return {std::string(
              "SELECT alumno.matricula, alumno.nombre_alumno, registro.semestre, "
              "institucion.nombre_institucion, alumno.carrera, proyecto.periodo, alumno.taller, "
              "registro.horas ,registro.cf FROM alumno INNER JOIN (registro INNER JOIN (institucion "
              "INNER JOIN proyecto ON institucion.id = proyecto.id) ON (registro.periodo = "
              "proyecto.periodo) AND (registro.id_institucion = proyecto.id_institucion)) ON "
              "alumno.matricula = registro.matricula Where (((alumno.matricula) = ") +
              w.parameter +
              ") AND ((registro.cf)=TRUE)) ORDER BY institucion.nombre_institucion" +
              w.nulls_first + " ",
          {student_id}};
}

Statement ProfessionalStatement(SqlDialect dialect, int32_t student_id) {
  DialectWords w = WordsOf(dialect);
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
              w.parameter + ") AND ((registro_academico.cf)=True))",
          {student_id}};
}

std::vector<Statement> PageStatements(SqlDialect dialect, int32_t student_id) {
  return {NameStatement(dialect, student_id), CommunityStatement(dialect, student_id),
          ProfessionalStatement(dialect, student_id)};
}

std::unique_ptr<Database> OpenStudentHoursDatabase(HoursQuery& q) {
  // What is written so far reaches the client before the database is asked.
  q.request.output.Flush();
  return q.engine.OpenDatabase(q.settings.database_path);
}
