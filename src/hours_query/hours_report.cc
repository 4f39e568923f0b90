#include "hours_query/hours_report.h"

#include "gateway/form_fields.h"
#include "gateway/entry.h"
#include "gateway/error_log.h"
#include "hours_query/login_binding.h"
#include "hours_query/page_frame.h"
#include "hours_query/query_form.h"
#include "hours_query/student_hours_database.h"
#include "platform/codepage.h"
#include "platform/failure.h"
#include "platform/numbers.h"

namespace {

// What differs between the two hours sections.
struct Section {
  const char* heading;
  const char* total_front;
  const char* total_back;
  std::string_view not_registered;
};

const Section kCommunity = {
    "<font color=\"#0066cc\" size=\"-1\" face=\"tahoma\"><u>Servicio Social Comunitario (SSC)</u><br><br>",
    "<br>TOTAL:  ",
    " horas <br><br>",
    CP1252("El Alumno no está registrado en la base de datos de SSC<br><br>"),
};

const Section kProfessional = {
    "<font color=\"#0066cc\" size=\"-1\" face=\"tahoma\"><u>Servicio Social Profesional (SSP)</u><br><br>",
    "          <br>TOTAL: ",
    " horas<br><br>",
    CP1252("El Alumno no está registrado en la base de datos de SSP<br><br>"),
};

// Runs one section's statement, the page's next, and writes its rows and its
// total line; returns the section total once the row set and database are
// closed.
int32_t ReportSection(HoursQuery& q, const Section& section) {
  std::unique_ptr<PageDatabase> db = OpenStudentHoursDatabase(q);
  std::unique_ptr<RowSet> rs = db->Query();
  int32_t running_number = 0;
  int32_t total = 0;
  bool rows_listed = false;
  OpenLayoutBlock(q);
  WriteLine(q, "<br>");
  WriteLine(q, section.heading);
  WriteLine(q, "<font color=\"black\" size=\"-1\" face=\"arial\">");
  while (!rs->AtEnd()) {
    if (running_number == INT32_MAX) throw OverflowFailure();
    ++running_number;
    Value horas = rs->Field("horas");
    WriteLine(q, DecimalText(running_number) + ") " + ValueText(horas) + " horas en " +
              ValueText(rs->Field("nombre_institucion")) + "<br>");
    total = AddValueToInt32(total, horas);
    rs->Next();
    rows_listed = true;
  }
  if (rows_listed) {
    WriteLine(q, "</font><font color=\"#2D6AAE\" size=\"-1\" face=\"arial\">");
    WriteLine(q, section.total_front + DecimalText(total) + section.total_back);
  } else {
    WriteLine(q, "<font color=\"black\" size=\"-1\" face=\"arial\">");
    WriteLine(q, section.not_registered);
  }
  WriteLine(q, "</font>");
  int32_t section_total = total;
  rs->Close();
  db->Close();
  return section_total;
}

}  // namespace

void RunHoursQuery(HoursQuery& q) {
  try {
    int32_t student_id = TextToInt32(FieldValue(q.request.FieldPairs, kStudentIdField));
    if (DecimalText(student_id).size() != 6)
      ShowNotice(q, CP1252("La matrícula tiene que ser de 6 dígitos"));
    RefuseAnotherStudent(q, student_id);
    q.community_total = 0;
    q.professional_total = 0;
    // The three statements, announced once: an engine that can sends them
    // together at the first cycle.
    q.page = q.engine.ReadPage(q.settings.database_path, [student_id](SqlDialect dialect) {
      return PageStatements(dialect, student_id);
    });
    ReportStudentName(q, student_id);
    ReportCommunityHours(q);
    ReportProfessionalHours(q);
  } catch (const RequestEnd&) {
    throw;  // the notice's page is complete
  } catch (...) {
    // A failure raised while this page is written goes past this trap to the
    // gateway's.
    q.handled_failure = CurrentFailure();
    ShowUnexpectedError(q, q.handled_failure.code());
  }
}

void ReportStudentName(HoursQuery& q, int32_t student_id) {
  std::unique_ptr<PageDatabase> db = OpenStudentHoursDatabase(q);
  std::unique_ptr<RowSet> rs = db->Query();
  std::string name = "No registrado";
  if (rs->RowsReached() > 0) {
    Value value = rs->Field("nombre_alumno");
    if (IsNull(value)) throw InvalidUseOfNullFailure();
    name = ValueText(value);
  } else {
    LogLookup(q.request.variables, LookupEvent::kUnregistered);
  }
  WriteStudentLine(q, name, student_id);
  rs->Close();
  db->Close();
}

void WriteStudentLine(HoursQuery& q, const std::string& name, int32_t student_id) {
  OpenLayoutBlock(q);
  WriteLine(q, "<p><br><font color=\"#3E3C82\" size=\"-1\" face=\"tahoma\">");
  WriteLine(q, "Nombre: " + name + std::string(CP1252(",  matrícula: ")) +
            DecimalText(student_id) + "</p>");
  CloseLayoutBlock(q);
}

void ReportCommunityHours(HoursQuery& q) {
  q.community_total = ReportSection(q, kCommunity);
  CloseLayoutBlock(q);
}

void ReportProfessionalHours(HoursQuery& q) {
  q.professional_total = ReportSection(q, kProfessional);
  WriteLine(q, "<br><br>");
  WriteLine(q, "<font color=\"#3E3C82\" size=\"-1\" face=\"tahoma\">Horas totales de Servicio Social (SSP + SSC): ");
  // The sum is taken for the line that shows it: the two lines above are
  // out before a sum beyond 32 bits fails.
  int64_t grand_total = int64_t{q.professional_total} + q.community_total;
  if (grand_total > INT32_MAX || grand_total < INT32_MIN) throw OverflowFailure();
  WriteLine(q, "<font color=\"blue\" face=\"arial\" size=\"-1\"><b>" + DecimalText(grand_total) +
            "</b></font>");
  WriteLine(q, "de <font COLOR=\"#FF0000\" face=\"arial\" size=\"-1\"><b>480</b></font><br><br>");
  WriteLine(q, "<br><br>" + q.settings.link_prefix + q.settings.script_name +
            "\">Realizar otra consulta</a>");
  CloseLayoutBlock(q);
}
