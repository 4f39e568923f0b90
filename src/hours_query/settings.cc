#include "hours_query/settings.h"

#include "gateway/request.h"
#include "hours_query/state.h"
#include "platform/codepage.h"
#include "platform/failure.h"

void LoadSettings() {
  std::string host = DeploymentValue("QUILMARO_HOST", QUILMARO_DEFAULT_HOST);
  if (host.empty())
    throw Failure(kNotConfiguredCode,
                  "The host name of the web server is not configured: set QUILMARO_HOST.");
  AppSettings& s = app_settings;
  s.base_url = "http://" + host + "/cgi-bin/quilmaro/";
  s.link_prefix = "<a href=\"" + s.base_url;
  s.script_name = "quilmaro.exe";
  s.option = request.PATH_INFO.size() > 1 ? UpperCaseCp1252(request.PATH_INFO.substr(1)) : "";
  s.database_path = DeploymentValue("QUILMARO_DB", QUILMARO_DEFAULT_DB);
  s.home_page_url = "http://" + host + "/ssocial";
}
