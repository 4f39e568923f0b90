#include "hours_query/student_hours_database.h"

#include "platform/numbers.h"

std::string NameStatement(int32_t student_id) {
  return "SELECT nombre_alumno FROM alumno WHERE matricula=" + DecimalText(student_id);
}

std::string CommunityStatement(int32_t student_id) {
  return "SELECT alumno.matricula, alumno.nombre_alumno, registro.semestre, "
         "institucion.nombre_institucion, alumno.carrera, proyecto.periodo, alumno.taller, "
         "registro.horas ,registro.cf FROM alumno INNER JOIN (registro INNER JOIN (institucion "
         "INNER JOIN proyecto ON institucion.id = proyecto.id) ON (registro.periodo = "
         "proyecto.periodo) AND (registro.id_institucion = proyecto.id_institucion)) ON "
         "alumno.matricula = registro.matricula Where (((alumno.matricula) = " +
         DecimalText(student_id) +
         ") AND ((registro.cf)=TRUE)) ORDER BY institucion.nombre_institucion ";
}

std::string ProfessionalStatement(int32_t student_id) {
  return "SELECT alumno.matricula, alumno.nombre_alumno, registro_academico.semestre, "
         "institucion_academica.nombre_institucion, alumno.carrera, "
         "proyecto_academico.periodo, registro_academico.horas, registro_academico.cf FROM "
         "alumno INNER JOIN (registro_academico INNER JOIN (proyecto_academico INNER JOIN "
         "institucion_academica ON proyecto_academico.id_academico = "
         "institucion_academica.id_academico) ON (registro_academico.periodo = "
         "proyecto_academico.periodo) AND (registro_academico.id_institucion = "
         "proyecto_academico.id_institucion)) ON alumno.matricula = "
         "registro_academico.matricula WHERE (((alumno.matricula)=" +
         DecimalText(student_id) + ") AND ((registro_academico.cf)=True))";
}

std::unique_ptr<Database> OpenStudentHoursDatabase(HoursQuery& q) {
  // What is written so far reaches the client before the database is asked.
  q.request.output.Flush();
  return q.engine.OpenDatabase(q.settings.database_path);
}
