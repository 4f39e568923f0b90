#include "hours_query/page_frame.h"

#include <string>

#include "gateway/entry.h"
#include "gateway/error_log.h"
#include "gateway/request.h"
#include "hours_query/state.h"
#include "platform/codepage.h"
#include "platform/failure.h"
#include "platform/numbers.h"
#include "platform/process.h"
#include "templates/template_copier.h"

void OpenLayoutBlock() {
  WriteLine("<TR VALIGN=\"top\" ALIGN=\"left\">");
  WriteLine("<TD></TD>");
  WriteLine("<TD WIDTH=492 COLSPAN=7>");
  WriteLine("<TABLE BORDER=0 CELLSPACING=0 CELLPADDING=0  WIDTH=492 >");
  WriteLine("<TR VALIGN=\"top\" ALIGN=\"left\">");
  WriteLine("<TD WIDTH=500>");
}

void CloseLayoutBlock() {
  WriteLine("</TD></TR></TABLE></TD><TD></TD></TR>");
  WriteLine("</font>");
}

namespace {

void WriteAnotherQueryLink() {
  WriteLine(app_settings.link_prefix + app_settings.script_name +
            "\">Realizar otra consulta</a>");
}

}  // namespace

void ShowNotice(std::string_view message) {
  OpenLayoutBlock();
  WriteLine("<br><br><center>");
  WriteLine("<center><font color=blue size=2><b>AVISO DE ERROR</font></b><br>");
  WriteLine("<hr color=\"#aF00aF\" width=\"35%\">");
  WriteLine("<p><font color=black size=\"-1\">" + std::string(message) + "</font></p>");
  WriteLine("<p><font color=blue size=-1>");
  WriteLine("<p>Vuelva a intentar<p>");
  WriteAnotherQueryLink();
  WriteLine("</center></font>");
  CloseLayoutBlock();
  WriteBottomTemplate();
  EndProcess(kExitNormal);
}

void ShowUnexpectedError(int32_t code) {
  OpenLayoutBlock();
  WriteLine("<br><br><center>");
  WriteLine("<center><font color=blue size=2><b>ERROR DESCONOCIDO</b></font><br>");
  WriteLine("<hr color=\"#aF00aF\" width=\"35%\">");
  WriteLine(std::string(CP1252("<p><font color=black size=\"-1\">Ha ocurrido un error, Código: ")) +
            DecimalText(code) + "<br>");
  WriteLine(HandledFailure().description() + "</font></p>");
  WriteLine("<p><font color=blue size=-1>");
  WriteLine("<p>Intente otra vez<p>");
  WriteAnotherQueryLink();
  WriteLine("</center></font>");
  CloseLayoutBlock();
  WriteBottomTemplate();
  LogFailedRequest("unexpected-error page", HandledFailure());
  EndProcess(kExitUnexpectedError);
}
