#include "model_pages.h"

#include <algorithm>


std::string Lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += Cp(line) + "\r\n";
  return out;
}

std::string Lines(std::initializer_list<std::string> lines) {
  return Lines(std::vector<std::string>(lines));
}

std::string OpenBlock() {
  return Lines({"<TR VALIGN=\"top\" ALIGN=\"left\">", "<TD></TD>", "<TD WIDTH=492 COLSPAN=7>",
                "<TABLE BORDER=0 CELLSPACING=0 CELLPADDING=0  WIDTH=492 >",
                "<TR VALIGN=\"top\" ALIGN=\"left\">", "<TD WIDTH=500>"});
}

std::string CloseBlock() { return Lines({"</TD></TR></TABLE></TD><TD></TD></TR>", "</font>"}); }

std::string InternalErrorPage(const std::string& failure_text, bool with_header,
                              const std::string& script, const std::string& admin) {
  std::string header =
      with_header ? Lines({"Content-Type: text/html; charset=windows-1252", ""}) : "";
  return header +
         Lines({"<HTML><HEAD><TITLE>Internal Error</TITLE></HEAD>", "<BODY>",
                "<H1>Error in " + script + "</H1>", "The following internal error has occurred:",
                "<PRE>" + failure_text + "</PRE>",
                "<I>Please</I> note what you were doing when this problem occurred, ",
                "so we can identify and correct it. Write down the Web page you were ",
                "using, any data you may have entered into a form or search box, ",
                "and anything else that may help us duplicate the problem.",
                "Then contact the administrator of this service: ",
                "<A HREF=\"mailto:" + admin + "\">",
                "<ADDRESS>&lt;" + admin + "&gt;</ADDRESS></A>", "</BODY></HTML>"});
}

namespace {
std::string AnotherQuery(const std::string& host) {
  return "<a href=\"http://" + host + "/cgi-bin/quilmaro/quilmaro.exe\">Realizar otra consulta</a>";
}
}  // namespace

std::string NoticeBlock(const std::string& message, const std::string& host) {
  return OpenBlock() +
         Lines({"<br><br><center>",
                "<center><font color=blue size=2><b>AVISO DE ERROR</font></b><br>",
                "<hr color=\"#aF00aF\" width=\"35%\">",
                "<p><font color=black size=\"-1\">" + message + "</font></p>",
                "<p><font color=blue size=-1>", "<p>Vuelva a intentar<p>", AnotherQuery(host),
                "</center></font>"}) +
         CloseBlock();
}

std::string UnexpectedErrorBlock(const std::string& code, const std::string& description,
                                 const std::string& host) {
  return OpenBlock() +
         Lines({"<br><br><center>",
                "<center><font color=blue size=2><b>ERROR DESCONOCIDO</b></font><br>",
                "<hr color=\"#aF00aF\" width=\"35%\">",
                "<p><font color=black size=\"-1\">Ha ocurrido un error, Código: " + code + "<br>",
                description + "</font></p>", "<p><font color=blue size=-1>",
                "<p>Intente otra vez<p>", AnotherQuery(host), "</center></font>"}) +
         CloseBlock();
}

std::string FormBlocks(const std::string& host) {
  return OpenBlock() +
         Lines({"<br><P><B><FONT COLOR=\"#339900\" face=\"tahoma\" SIZE=\"-1\"><U>", "Vestrano",
                "</U></FONT></B>"}) +
         CloseBlock() +
         Lines({"<!--espacio-->", "<TR VALIGN=\"top\" ALIGN=\"left\">",
                "<TD COLSPAN=13 HEIGHT =13></TD></TR>"}) +
         OpenBlock() +
         Lines({"<P><B><I><FONT COLOR=\"#333399\" SIZE=\"-1\">",
                "Complete los siguientes datos para consultar las horas", "</FONT></I></B>"}) +
         CloseBlock() + OpenBlock() +
         Lines({"<br><font size=-1>", "<br>",
                "<p><FORM METHOD=\"POST\" ACTION=\"http://" + host +
                    "/cgi-bin/quilmaro/quilmaro.exe\" > ",
                "Matrícula: <INPUT TYPE=TEXT NAME=\"Matricula\" maxlength=\"6\" Size = \"7 \"><br><br>",
                "<P><INPUT TYPE=SUBMIT VALUE=\"Consultar Horas\"></p>", "</FORM></p><br><br>",
                "<a href=\"http://" + host +
                    "/ssocial\">Página principal del Servicio Social</a></font>"}) +
         CloseBlock();
}

std::string StudentBlock(const std::string& name, const std::string& id) {
  return OpenBlock() +
         Lines({"<p><br><font color=\"#3E3C82\" size=\"-1\" face=\"tahoma\">",
                "Nombre: " + name + ",  matrícula: " + id + "</p>"}) +
         CloseBlock();
}

namespace {

std::string SectionBody(const std::string& heading, const SectionRows& section,
                        const std::string& total_line, const std::string& family) {
  std::vector<std::string> lines = {"<br>", heading,
                                    "<font color=\"black\" size=\"-1\" face=\"arial\">"};
  for (size_t i = 0; i < section.rows.size(); ++i)
    lines.push_back(std::to_string(i + 1) + ") " + section.rows[i] + "<br>");
  if (section.rows.empty()) {
    lines.push_back("<font color=\"black\" size=\"-1\" face=\"arial\">");
    lines.push_back("El Alumno no está registrado en la base de datos de " + family + "<br><br>");
  } else {
    lines.push_back("</font><font color=\"#2D6AAE\" size=\"-1\" face=\"arial\">");
    lines.push_back(total_line);
  }
  lines.push_back("</font>");
  return OpenBlock() + Lines(lines);
}

}  // namespace

std::string CommunitySection(const SectionRows& section) {
  return SectionBody(
             "<font color=\"#0066cc\" size=\"-1\" face=\"tahoma\"><u>Servicio Social Comunitario (SSC)</u><br><br>",
             section, "<br>TOTAL:  " + std::to_string(section.total) + " horas <br><br>", "SSC") +
         CloseBlock();
}

std::string ProfessionalSection(const SectionRows& section, int grand_total,
                                const std::string& host) {
  return SectionBody(
             "<font color=\"#0066cc\" size=\"-1\" face=\"tahoma\"><u>Servicio Social Profesional (SSP)</u><br><br>",
             section, "          <br>TOTAL: " + std::to_string(section.total) + " horas<br><br>",
             "SSP") +
         Lines({"<br><br>",
                "<font color=\"#3E3C82\" size=\"-1\" face=\"tahoma\">Horas totales de Servicio Social (SSP + SSC): ",
                "<font color=\"blue\" face=\"arial\" size=\"-1\"><b>" + std::to_string(grand_total) +
                    "</b></font>",
                "de <font COLOR=\"#FF0000\" face=\"arial\" size=\"-1\"><b>480</b></font><br><br>",
                "<br><br>" + AnotherQuery(host)}) +
         CloseBlock();
}

std::string Report(const std::string& name, const std::string& id, const SectionRows& ssc,
                   const SectionRows& ssp) {
  return StudentBlock(name, id) + CommunitySection(ssc) +
         ProfessionalSection(ssp, ssc.total + ssp.total);
}
