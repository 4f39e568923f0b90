#include "hours_query/query_form.h"

#include "gateway/request.h"
#include "hours_query/page_frame.h"
#include "hours_query/state.h"
#include "platform/codepage.h"

void ShowQueryForm() {
  const AppSettings& s = app_settings;
  OpenLayoutBlock();
  WriteLine("<br><P><B><FONT COLOR=\"#339900\" face=\"tahoma\" SIZE=\"-1\"><U>");
  WriteLine("Vestrano");
  WriteLine("</U></FONT></B>");
  CloseLayoutBlock();
  WriteLine("<!--espacio-->");
  WriteLine("<TR VALIGN=\"top\" ALIGN=\"left\">");
  WriteLine("<TD COLSPAN=13 HEIGHT =13></TD></TR>");
  OpenLayoutBlock();
  WriteLine("<P><B><I><FONT COLOR=\"#333399\" SIZE=\"-1\">");
  WriteLine("Complete los siguientes datos para consultar las horas");
  WriteLine("</FONT></I></B>");
  CloseLayoutBlock();
  OpenLayoutBlock();
  WriteLine("<br><font size=-1>");
  WriteLine("<br>");
  WriteLine("<p><FORM METHOD=\"POST\" ACTION=\"" + s.base_url + s.script_name + "\" > ");
  WriteLine(CP1252("Matrícula: <INPUT TYPE=TEXT NAME=\"Matricula\" maxlength=\"6\" Size = \"7 \"><br><br>"));
  WriteLine("<P><INPUT TYPE=SUBMIT VALUE=\"Consultar Horas\"></p>");
  WriteLine("</FORM></p><br><br>");
  WriteLine("<a href=\"" + s.home_page_url +
            std::string(CP1252("\">Página principal del Servicio Social</a></font>")));
  CloseLayoutBlock();
}
