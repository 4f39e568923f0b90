#include "hours_query/query_form.h"

#include "hours_query/page_frame.h"
#include "platform/codepage.h"

void ShowQueryForm(HoursQuery& q) {
  const AppSettings& s = q.settings;
  OpenLayoutBlock(q);
  WriteLine(q, "<br><P><B><FONT COLOR=\"#339900\" face=\"tahoma\" SIZE=\"-1\"><U>");
  WriteLine(q, "Vestrano");
  WriteLine(q, "</U></FONT></B>");
  CloseLayoutBlock(q);
  WriteLine(q, "<!--espacio-->");
  WriteLine(q, "<TR VALIGN=\"top\" ALIGN=\"left\">");
  WriteLine(q, "<TD COLSPAN=13 HEIGHT =13></TD></TR>");
  OpenLayoutBlock(q);
  WriteLine(q, "<P><B><I><FONT COLOR=\"#333399\" SIZE=\"-1\">");
  WriteLine(q, "Complete los siguientes datos para consultar las horas");
  WriteLine(q, "</FONT></I></B>");
  CloseLayoutBlock(q);
  OpenLayoutBlock(q);
  WriteLine(q, "<br><font size=-1>");
  WriteLine(q, "<br>");
  WriteLine(q, "<p><FORM METHOD=\"POST\" ACTION=\"" + s.base_url + s.script_name + "\" > ");
  WriteLine(q, std::string(CP1252("Matrícula: <INPUT TYPE=TEXT NAME=\"")) +
                   std::string(kStudentIdField) + "\" maxlength=\"6\" Size = \"7 \"><br><br>");
  WriteLine(q, "<P><INPUT TYPE=SUBMIT VALUE=\"Consultar Horas\"></p>");
  WriteLine(q, "</FORM></p><br><br>");
  WriteLine(q, "<a href=\"" + s.home_page_url +
            std::string(CP1252("\">Página principal del Servicio Social</a></font>")));
  CloseLayoutBlock(q);
}
