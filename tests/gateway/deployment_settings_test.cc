// The deployment's settings through the real binary: one rule for every
// QUILMARO_* value. A bad value gives a CGI request the internal error page
// with one line naming the setting, the value and the range, and that line
// on standard error; a FastCGI process started with it does not start, and
// says the same line; a FastCGI request whose parameters carry it gets the
// CGI page. Values at the edges of each range are taken.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "support/fastcgi_client.h"
#include "support/pages.h"
#include "support/run_cgi.h"

namespace {

using Env = std::map<std::string, std::string>;

struct BadValue {
  const char* name;
  std::string value;
  std::string line;  // what the program says of it
};

const std::string kHostRange = ", not a host name or address with an optional :port.";
const std::string kDbRange = ", not an absolute path or a postgresql:// URI.";
const std::string kAdminRange = ", not an e-mail address without blanks, quotes or angle brackets.";
const std::string kBodyRange = ", not a whole number of bytes from 1 to 2147483647.";
const std::string kTimeRange = ", not a whole number of seconds from 1 to 3600.";
const std::string kConnectionsRange = ", not a whole number of connections from 1 to 1000000.";
const std::string kLoginRange =
    ", not a POSIX extended regular expression with exactly one group.";
const std::string kSlowRange = ", not a whole number of milliseconds from 0 (off) to 3600000.";

const BadValue kBadValues[] = {
    {"QUILMARO_HOST", "http://example.edu", "QUILMARO_HOST is \"http://example.edu\"" + kHostRange},
    {"QUILMARO_HOST", "example.edu/ssocial", "QUILMARO_HOST is \"example.edu/ssocial\"" + kHostRange},
    {"QUILMARO_HOST", "example.edu:", "QUILMARO_HOST is \"example.edu:\"" + kHostRange},
    {"QUILMARO_HOST", "example.edu:0", "QUILMARO_HOST is \"example.edu:0\"" + kHostRange},
    {"QUILMARO_HOST", "example.edu:65536", "QUILMARO_HOST is \"example.edu:65536\"" + kHostRange},
    {"QUILMARO_HOST", "www example.edu", "QUILMARO_HOST is \"www example.edu\"" + kHostRange},
    {"QUILMARO_HOST", "[::1", "QUILMARO_HOST is \"[::1\"" + kHostRange},
    {"QUILMARO_HOST", ".example.edu", "QUILMARO_HOST is \".example.edu\"" + kHostRange},
    // Shown inert and on one line: the page writes the text unescaped.
    {"QUILMARO_HOST", "x\"><script>\t",
     "QUILMARO_HOST is \"x\\x22\\x3E\\x3Cscript\\x3E\\x09\"" + kHostRange},
    {"QUILMARO_SCHEME", "ftp", "QUILMARO_SCHEME is \"ftp\", not http or https."},
    {"QUILMARO_SCHEME", "https:", "QUILMARO_SCHEME is \"https:\", not http or https."},
    {"QUILMARO_SCHEME", "https://", "QUILMARO_SCHEME is \"https://\", not http or https."},
    {"QUILMARO_SCHEME", " https", "QUILMARO_SCHEME is \" https\", not http or https."},
    {"QUILMARO_DB", "ssc.db", "QUILMARO_DB is \"ssc.db\"" + kDbRange},
    {"QUILMARO_DB", "./data/ssc.db", "QUILMARO_DB is \"./data/ssc.db\"" + kDbRange},
    {"QUILMARO_DB", "postgresq://db/ssc", "QUILMARO_DB is \"postgresq://db/ssc\"" + kDbRange},
    {"QUILMARO_ADMIN", "web master@example.edu",
     "QUILMARO_ADMIN is \"web master@example.edu\"" + kAdminRange},
    {"QUILMARO_ADMIN", "<webmaster@example.edu>",
     "QUILMARO_ADMIN is \"\\x3Cwebmaster@example.edu\\x3E\"" + kAdminRange},
    {"QUILMARO_ADMIN", "a\"b@example.edu", "QUILMARO_ADMIN is \"a\\x22b@example.edu\"" + kAdminRange},
    {"QUILMARO_MAX_BODY", "abc", "QUILMARO_MAX_BODY is \"abc\"" + kBodyRange},
    {"QUILMARO_MAX_BODY", "1M", "QUILMARO_MAX_BODY is \"1M\"" + kBodyRange},
    {"QUILMARO_MAX_BODY", "0", "QUILMARO_MAX_BODY is \"0\"" + kBodyRange},
    {"QUILMARO_MAX_BODY", "-1", "QUILMARO_MAX_BODY is \"-1\"" + kBodyRange},
    {"QUILMARO_MAX_BODY", " 100", "QUILMARO_MAX_BODY is \" 100\"" + kBodyRange},
    {"QUILMARO_MAX_BODY", "2147483648", "QUILMARO_MAX_BODY is \"2147483648\"" + kBodyRange},
    {"QUILMARO_MAX_BODY", "99999999999999999999999",
     "QUILMARO_MAX_BODY is \"99999999999999999999999\"" + kBodyRange},
    {"QUILMARO_TIME_LIMIT", "abc", "QUILMARO_TIME_LIMIT is \"abc\"" + kTimeRange},
    {"QUILMARO_TIME_LIMIT", "0", "QUILMARO_TIME_LIMIT is \"0\"" + kTimeRange},
    {"QUILMARO_TIME_LIMIT", "3601", "QUILMARO_TIME_LIMIT is \"3601\"" + kTimeRange},
    {"QUILMARO_TIME_LIMIT", "30s", "QUILMARO_TIME_LIMIT is \"30s\"" + kTimeRange},
    {"QUILMARO_TIME_LIMIT", "1.5", "QUILMARO_TIME_LIMIT is \"1.5\"" + kTimeRange},
    {"QUILMARO_SLOW_REQUEST", "3600001", "QUILMARO_SLOW_REQUEST is \"3600001\"" + kSlowRange},
    {"QUILMARO_SLOW_REQUEST", "500ms", "QUILMARO_SLOW_REQUEST is \"500ms\"" + kSlowRange},
    {"QUILMARO_SLOW_REQUEST", "-1", "QUILMARO_SLOW_REQUEST is \"-1\"" + kSlowRange},
    {"QUILMARO_MAX_CONNECTIONS", "0", "QUILMARO_MAX_CONNECTIONS is \"0\"" + kConnectionsRange},
    {"QUILMARO_MAX_CONNECTIONS", "1000001",
     "QUILMARO_MAX_CONNECTIONS is \"1000001\"" + kConnectionsRange},
    {"QUILMARO_MAX_CONNECTIONS", "64k", "QUILMARO_MAX_CONNECTIONS is \"64k\"" + kConnectionsRange},
    {"QUILMARO_STATUS_DIR", "run/quilmaro", "QUILMARO_STATUS_DIR is \"run/quilmaro\", not an absolute path."},
    // One group, which takes the ID: none, two, or an expression that does
    // not compile are refused.
    {"QUILMARO_LOGIN", "^[0-9]{6}$", "QUILMARO_LOGIN is \"^[0-9]{6}$\"" + kLoginRange},
    {"QUILMARO_LOGIN", "^([0-9]{3})([0-9]{3})$",
     "QUILMARO_LOGIN is \"^([0-9]{3})([0-9]{3})$\"" + kLoginRange},
    {"QUILMARO_LOGIN", "^([0-9]{6}$", "QUILMARO_LOGIN is \"^([0-9]{6}$\"" + kLoginRange},
    {"QUILMARO_LOGIN", "^a((b)c)$", "QUILMARO_LOGIN is \"^a((b)c)$\"" + kLoginRange},
};

// The deployment's values alone, as a FastCGI process gets them.
Env Deployment(const Site& site) {
  return site.Deployment();
}

Env GetParams() {
  return {{"REQUEST_METHOD", "GET"}, {"SCRIPT_NAME", "/cgi-bin/quilmaro/quilmaro.exe"}};
}

// The page a bad value gives: the internal error page from the start, with
// the default administrator when it is the address that is bad.
std::string PageFor(const BadValue& bad) {
  std::string admin =
      std::string(bad.name) == "QUILMARO_ADMIN" ? QUILMARO_DEFAULT_ADMIN : "admin@example.edu";
  return InternalErrorPage(bad.line + " Error Number =  65004", true,
                           "/cgi-bin/quilmaro/quilmaro.exe", admin);
}

TEST(DeploymentSettings, ABadValueGivesACgiRequestTheInternalErrorPageAndOneLine) {
  Site site;
  for (const BadValue& bad : kBadValues) {
    // A POST too: the body is not read against a limit that means nothing.
    for (const char* method : {"GET", "POST"}) {
      CgiRequest request{site.Env(method), {"Matricula=123456"}, site.dir.path()};
      request.env["CONTENT_TYPE"] = "application/x-www-form-urlencoded";
      request.env["CONTENT_LENGTH"] = "16";
      request.env[bad.name] = bad.value;
      CgiResult r = RunCgi(request);
      EXPECT_EQ(r.out, PageFor(bad)) << method << " " << bad.name << "=" << bad.value;
      EXPECT_EQ(WithoutLogTime(r.err),
                "quilmaro.exe: internal error page: failure 65004: " + bad.line + "\n")
          << method << " " << bad.name << "=" << bad.value;
      EXPECT_EQ(r.exit_status, 2) << bad.name << "=" << bad.value;
    }
  }
}

TEST(DeploymentSettings, ABadValueStopsAFastCgiProcessAtItsStart) {
  Site site;
  for (const BadValue& bad : kBadValues) {
    Env env = Deployment(site);
    env[bad.name] = bad.value;
    FastCgiProcess process(site.dir.path(), env);
    EXPECT_EQ(process.ExitStatus(10), 78) << bad.name << "=" << bad.value;
    EXPECT_EQ(WithoutLogTime(process.Stderr()),
              "quilmaro.exe: not started: failure 65004: " + bad.line + "\n")
        << bad.name << "=" << bad.value;
  }
}

// The web server may pass a setting with each request: a bad one fails that
// request alone, with the CGI page, and the next request is served.
TEST(DeploymentSettings, ABadValueInARequestsParametersFailsThatRequestAlone) {
  Site site;
  FastCgiProcess process(site.dir.path(), Deployment(site));
  std::string form = ReadFileBytes(FixturePath("pages/form.html"));
  for (const BadValue& bad : kBadValues) {
    Env params = GetParams();
    params[bad.name] = bad.value;
    FastCgiAnswer answer = process.Ask(params, "");
    EXPECT_EQ(answer.out, PageFor(bad)) << bad.name << "=" << bad.value;
    EXPECT_EQ(answer.app_status, 2) << bad.name << "=" << bad.value;
    EXPECT_EQ(process.Ask(GetParams(), "").out, form) << "after " << bad.name << "=" << bad.value;
  }
  EXPECT_TRUE(process.Running());
}

// The edges of each range, and the empty value (taken as unset), are good:
// in either mode the request is served as those values say.
TEST(DeploymentSettings, ValuesAtTheEdgesOfTheirRangesAreTaken) {
  Site site;
  std::string form = ReadFileBytes(FixturePath("pages/form.html"));
  auto form_for = [&](const std::string& host) { return kTopBytes + FormBlocks(host) + kBottomBytes; };
  struct Good {
    Env values;
    std::string page;
  } cases[] = {
      {{{"QUILMARO_HOST", "example.edu:65535"}}, form_for("example.edu:65535")},
      {{{"QUILMARO_HOST", "example.edu:1"}}, form_for("example.edu:1")},
      {{{"QUILMARO_HOST", "[2001:db8::1]:8080"}}, form_for("[2001:db8::1]:8080")},
      {{{"QUILMARO_HOST", "10.0.0.7"}}, form_for("10.0.0.7")},
      {{{"QUILMARO_HOST", "ssocial-2.example_edu."}}, form_for("ssocial-2.example_edu.")},
      {{{"QUILMARO_MAX_BODY", "1"}}, form},
      {{{"QUILMARO_MAX_BODY", "2147483647"}}, form},
      {{{"QUILMARO_MAX_BODY", "0010"}}, form},
      {{{"QUILMARO_TIME_LIMIT", "1"}}, form},
      {{{"QUILMARO_TIME_LIMIT", "3600"}}, form},
      {{{"QUILMARO_SLOW_REQUEST", "0"}}, form},
      {{{"QUILMARO_SLOW_REQUEST", "3600000"}}, form},
      {{{"QUILMARO_MAX_CONNECTIONS", "1"}}, form},
      {{{"QUILMARO_MAX_CONNECTIONS", "1000000"}}, form},
      {{{"QUILMARO_ADMIN", "ops+web@example.edu"}}, form},
      {{{"QUILMARO_LOGIN", "^a([0-9]{6})@alumnos\\.example\\.edu$"}}, form},
      {{{"QUILMARO_LOGIN", "([0-9]+)"}}, form},
      {{{"QUILMARO_DB", "postgresql://db.example.edu/ssc"}}, form},  // a GET opens none
      {{{"QUILMARO_DB", ""}, {"QUILMARO_ADMIN", ""}, {"QUILMARO_MAX_BODY", ""},
        {"QUILMARO_TIME_LIMIT", ""}, {"QUILMARO_SCHEME", ""}},
       form},
  };
  for (const Good& c : cases) {
    std::string label;
    for (const auto& [k, v] : c.values) label += k + "=" + v + " ";
    CgiRequest request{site.Env("GET"), {}, site.dir.path()};
    Env env = Deployment(site);
    for (const auto& [k, v] : c.values) request.env[k] = env[k] = v;
    CgiResult r = RunCgi(request, QuilmaroFullExe());  // the companion reads the URI too
    EXPECT_EQ(r.out, c.page) << label;
    EXPECT_EQ(r.err, "") << label;
    FastCgiProcess process(site.dir.path(), env, QuilmaroFullExe());
    FastCgiAnswer answer = process.Ask(GetParams(), "");
    EXPECT_EQ(answer.out, c.page) << label;
    EXPECT_EQ(answer.app_status, 0) << label;
  }
}

// The limits hold at their edges: a body of exactly QUILMARO_MAX_BODY bytes
// is read, one byte more is refused.
TEST(DeploymentSettings, TheBodyLimitIsTheSettingsNumberOfBytes) {
  Site site;
  CgiRequest request{site.Env("POST"), {"Matricula=234567"}, site.dir.path()};
  request.env["CONTENT_TYPE"] = "application/x-www-form-urlencoded";
  request.env["CONTENT_LENGTH"] = "16";
  request.env["QUILMARO_MAX_BODY"] = "16";
  CgiResult at_limit = RunCgi(request);
  EXPECT_EQ(at_limit.exit_status, 0);
  EXPECT_NE(at_limit.out.find("Bruno Salazar Ortiz"), std::string::npos);
  request.env["QUILMARO_MAX_BODY"] = "15";
  EXPECT_EQ(RunCgi(request).out,
            InternalErrorPage("The request body of 16 bytes is larger than the limit of 15 bytes. "
                              "Error Number =  65002",
                              true));
}

}  // namespace
