#include "hours_query/settings.h"

#include "platform/codepage.h"
#include "platform/failure.h"

void LoadSettings(HoursQuery& q) {
  std::string host = DeploymentValue(q.request.variables, "QUILMARO_HOST", QUILMARO_DEFAULT_HOST);
  if (host.empty())
    throw Failure(kNotConfiguredCode,
                  "The host name of the web server is not configured: set QUILMARO_HOST.");
  AppSettings& s = q.settings;
  s.base_url = "http://" + host + "/cgi-bin/quilmaro/";
  s.link_prefix = "<a href=\"" + s.base_url;
  s.script_name = "quilmaro.exe";
  s.option = q.request.PATH_INFO.size() > 1 ? UpperCaseCp1252(q.request.PATH_INFO.substr(1)) : "";
  s.database_path = DeploymentValue(q.request.variables, "QUILMARO_DB", QUILMARO_DEFAULT_DB);
  s.home_page_url = "http://" + host + "/ssocial";
}
