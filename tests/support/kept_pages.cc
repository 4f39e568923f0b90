#include "support/kept_pages.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/codepage.h"

std::string KeptPage(const std::string& name) {
  std::string path = std::string(QUILMARO_FIXTURES) + "/pages/" + name;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read the kept page " + path);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

std::vector<std::string> KeptReportIds() {
  const std::string prefix = "report-", suffix = ".html";
  std::vector<std::string> ids;
  for (const auto& entry :
       std::filesystem::directory_iterator(std::string(QUILMARO_FIXTURES) + "/pages")) {
    std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) != 0 || name.size() <= prefix.size() + suffix.size()) continue;
    std::string id = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    if (id.find_first_not_of("-0123456789") == std::string::npos) ids.push_back(id);
  }
  return ids;
}

std::string Swapped(std::string page, const std::string& from, const std::string& to) {
  size_t at = page.find(from);
  if (at == std::string::npos)
    throw std::runtime_error("no \"" + from + "\" in the kept page");
  for (; at != std::string::npos; at = page.find(from, at + to.size()))
    page.replace(at, from.size(), to);
  return page;
}

std::string KeptNoticePage(const std::string& message) {
  return Swapped(KeptPage("notice-method.html"),
                 std::string(CP1252("size=\"-1\">Llamada no válida</font></p>\r\n")),
                 "size=\"-1\">" + message + "</font></p>\r\n");
}

std::string KeptUnexpectedErrorPage(const std::string& code, const std::string& description) {
  return Swapped(KeptPage("unexpected-error.html"),
                 "digo: 13<br>\r\nType mismatch</font></p>\r\n",
                 "digo: " + code + "<br>\r\n" + description + "</font></p>\r\n");
}

std::string KeptInternalErrorPage(const std::string& failure_text, const std::string& script,
                                  const std::string& admin) {
  // The script last: a request's SCRIPT_NAME may hold any bytes, even those
  // of a value swapped after it.
  std::string page = Swapped(
      KeptPage("internal-error.html"),
      "<PRE>Invalid data passed to UrlDecode() function. Error Number =  65001</PRE>\r\n",
      "<PRE>" + failure_text + "</PRE>\r\n");
  page = Swapped(page, "mailto:admin@example.edu\">", "mailto:" + admin + "\">");
  page = Swapped(page, "&lt;admin@example.edu&gt;", "&lt;" + admin + "&gt;");
  return Swapped(page, "<H1>Error in /cgi-bin/quilmaro/quilmaro.exe</H1>\r\n",
                 "<H1>Error in " + script + "</H1>\r\n");
}
