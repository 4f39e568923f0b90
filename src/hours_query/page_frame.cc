#include "hours_query/page_frame.h"

#include <string>

#include "gateway/entry.h"
#include "gateway/error_log.h"
#include "platform/codepage.h"
#include "platform/failure.h"
#include "platform/numbers.h"
#include "templates/template_copier.h"

void OpenLayoutBlock(HoursQuery& q) {
  WriteLine(q, "<TR VALIGN=\"top\" ALIGN=\"left\">");
  WriteLine(q, "<TD></TD>");
  WriteLine(q, "<TD WIDTH=492 COLSPAN=7>");
  WriteLine(q, "<TABLE BORDER=0 CELLSPACING=0 CELLPADDING=0  WIDTH=492 >");
  WriteLine(q, "<TR VALIGN=\"top\" ALIGN=\"left\">");
  WriteLine(q, "<TD WIDTH=500>");
}

void CloseLayoutBlock(HoursQuery& q) {
  WriteLine(q, "</TD></TR></TABLE></TD><TD></TD></TR>");
  WriteLine(q, "</font>");
}

namespace {

void WriteAnotherQueryLink(HoursQuery& q) {
  WriteLine(q, q.settings.link_prefix + q.settings.script_name +
            "\">Realizar otra consulta</a>");
}

}  // namespace

void ShowNotice(HoursQuery& q, std::string_view message) {
  OpenLayoutBlock(q);
  WriteLine(q, "<br><br><center>");
  WriteLine(q, "<center><font color=blue size=2><b>AVISO DE ERROR</font></b><br>");
  WriteLine(q, "<hr color=\"#aF00aF\" width=\"35%\">");
  WriteLine(q, "<p><font color=black size=\"-1\">" + std::string(message) + "</font></p>");
  WriteLine(q, "<p><font color=blue size=-1>");
  WriteLine(q, "<p>Vuelva a intentar<p>");
  WriteAnotherQueryLink(q);
  WriteLine(q, "</center></font>");
  CloseLayoutBlock(q);
  WriteBottomTemplate(q.request);
  throw RequestEnd{kExitNormal};
}

void ShowUnexpectedError(HoursQuery& q, int32_t code) {
  OpenLayoutBlock(q);
  WriteLine(q, "<br><br><center>");
  WriteLine(q, "<center><font color=blue size=2><b>ERROR DESCONOCIDO</b></font><br>");
  WriteLine(q, "<hr color=\"#aF00aF\" width=\"35%\">");
  WriteLine(q, std::string(CP1252("<p><font color=black size=\"-1\">Ha ocurrido un error, Código: ")) +
            DecimalText(code) + "<br>");
  WriteLine(q, q.handled_failure.description() + "</font></p>");
  WriteLine(q, "<p><font color=blue size=-1>");
  WriteLine(q, "<p>Intente otra vez<p>");
  WriteAnotherQueryLink(q);
  WriteLine(q, "</center></font>");
  CloseLayoutBlock(q);
  WriteBottomTemplate(q.request);
  LogFailedRequest(q.request.variables, "unexpected-error page", q.handled_failure);
  throw RequestEnd{kExitUnexpectedError};
}
