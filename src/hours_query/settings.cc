#include "hours_query/settings.h"

#include "platform/codepage.h"
#include "platform/failure.h"

void LoadSettings(HoursQuery& q) {
  std::string host = DeploymentValue(q.request.variables, "QUILMARO_HOST", QUILMARO_DEFAULT_HOST);
  if (host.empty())
    throw Failure(kNotConfiguredCode,
                  "The host name of the web server is not configured: set QUILMARO_HOST.");
  // The scheme is the deployment's too: https where the office has a
  // certificate, so that student IDs do not cross the network in clear text.
  std::string scheme = DeploymentValue(q.request.variables, "QUILMARO_SCHEME", "http");
  if (scheme != "http" && scheme != "https")
    throw Failure(kNotConfiguredCode,
                  "The scheme of the web server is neither http nor https: set QUILMARO_SCHEME.");
  AppSettings& s = q.settings;
  s.base_url = scheme + "://" + host + "/cgi-bin/quilmaro/";
  s.link_prefix = "<a href=\"" + s.base_url;
  s.script_name = "quilmaro.exe";
  s.option = q.request.PATH_INFO.size() > 1 ? UpperCaseCp1252(q.request.PATH_INFO.substr(1)) : "";
  s.database_path = DeploymentValue(q.request.variables, "QUILMARO_DB", QUILMARO_DEFAULT_DB);
  s.home_page_url = scheme + "://" + host + "/ssocial";
}
