#include "hours_query/page_frame.h"

#include <initializer_list>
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

// Ends a page shown before HandleRequest returns, the one way a notice or
// the unexpected-error page ends its request: the layout block closed, the
// bottom template copied (inside whatever trap is armed where the page was
// shown), the unexpected-error page's line in the log, then RequestEnd.
[[noreturn]] void EndRequestAfterPage(HoursQuery& q, int status) {
  CloseLayoutBlock(q);
  WriteBottomTemplate(q.request);
  if (status == kExitUnexpectedError)
    LogFailedRequest(q.request.variables, "unexpected-error page", q.handled_failure);
  throw RequestEnd{status};
}

// The block of both pages: its heading line, the message's lines, and the
// line that asks to try again, then the link back to the form.
void WriteMessageBlock(HoursQuery& q, std::string_view heading,
                       std::initializer_list<std::string> message, std::string_view again) {
  OpenLayoutBlock(q);
  WriteLine(q, "<br><br><center>");
  WriteLine(q, heading);
  WriteLine(q, "<hr color=\"#aF00aF\" width=\"35%\">");
  for (const std::string& line : message) WriteLine(q, line);
  WriteLine(q, "<p><font color=blue size=-1>");
  WriteLine(q, again);
  WriteLine(q, q.settings.link_prefix + q.settings.script_name + "\">Realizar otra consulta</a>");
  WriteLine(q, "</center></font>");
}

}  // namespace

void ShowNotice(HoursQuery& q, std::string_view message) {
  WriteMessageBlock(q, "<center><font color=blue size=2><b>AVISO DE ERROR</font></b><br>",
                    {"<p><font color=black size=\"-1\">" + std::string(message) + "</font></p>"},
                    "<p>Vuelva a intentar<p>");
  EndRequestAfterPage(q, kExitNormal);
}

void ShowUnexpectedError(HoursQuery& q, int32_t code) {
  WriteMessageBlock(
      q, "<center><font color=blue size=2><b>ERROR DESCONOCIDO</b></font><br>",
      {std::string(CP1252("<p><font color=black size=\"-1\">Ha ocurrido un error, Código: ")) +
           DecimalText(code) + "<br>",
       q.handled_failure.description() + "</font></p>"},
      "<p>Intente otra vez<p>");
  EndRequestAfterPage(q, kExitUnexpectedError);
}
