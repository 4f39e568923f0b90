#include "hours_query/settings.h"

#include "platform/codepage.h"
#include "platform/failure.h"

namespace {

// The scheme the client used, as the web server tells it: HTTPS "on" (in
// any case) for a TLS request, or REQUEST_SCHEME. A server that says
// neither is taken to speak http.
std::string RequestScheme(const RequestVariables& variables) {
  if (std::optional<std::string_view> https = variables.Find("HTTPS"))
    if (UpperCaseCp1252(*https) == "ON") return "https";
  if (std::optional<std::string_view> scheme = variables.Find("REQUEST_SCHEME"))
    if (UpperCaseCp1252(*scheme) == "HTTPS") return "https";
  return "http";
}

}  // namespace

void LoadSettings(HoursQuery& q) {
  const DeploymentSettings& deployment = q.request.settings;
  if (deployment.host.empty())
    throw Failure(kNotConfiguredCode,
                  "The host name of the web server is not configured: set QUILMARO_HOST.");
  // https where the office has a certificate, so that student IDs do not
  // cross the network in clear text: fixed by the deployment when it says,
  // else the scheme of the request, so that a page served over TLS posts
  // its form over TLS too.
  std::string scheme =
      deployment.scheme.empty() ? RequestScheme(q.request.variables) : deployment.scheme;
  AppSettings& s = q.settings;
  s.base_url = scheme + "://" + deployment.host + "/cgi-bin/quilmaro/";
  s.link_prefix = "<a href=\"" + s.base_url;
  s.script_name = "quilmaro.exe";
  s.option = q.request.PATH_INFO.size() > 1 ? UpperCaseCp1252(q.request.PATH_INFO.substr(1)) : "";
  s.database_path = deployment.database;
  s.home_page_url = scheme + "://" + deployment.host + "/ssocial";
}
