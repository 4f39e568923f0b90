// Routing by method and option, through the binary: every page between the
// two templates, and the bottom template once and last. The form is compared
// with its bytes as kept in tests/fixtures/pages/.
#include <gtest/gtest.h>

#include "support/pages.h"
#include "support/run_cgi.h"

namespace {


std::string Page(const std::string& content) { return kTopBytes + content + kBottomBytes; }

TEST(Routing, AGetWithoutOptionGivesTheForm) {
  Site site;
  struct Case {
    const char* method;
    const char* path_info;  // nullptr: unset
  } cases[] = {{"GET", nullptr}, {"GET", ""}, {"GET", "/"}, {"get", nullptr}, {"gEt", "x"}};
  for (const Case& c : cases) {
    CgiRequest request{site.Env(c.method), {}, site.dir.path()};
    if (c.path_info) request.env["PATH_INFO"] = c.path_info;
    // Nothing from the request reaches the form.
    request.env["QUERY_STRING"] = "Matricula=1&x=%3Cscript%3E";
    request.env["HTTP_COOKIE"] = "a=b";
    request.env["SERVER_NAME"] = "elsewhere.example";
    for (Output output : {Output::kPipe, Output::kFile}) {
      request.output = output;
      CgiResult r = RunCgi(request);
      EXPECT_EQ(r.out, ReadFileBytes(FixturePath("pages/form.html"))) << c.method << " " << (c.path_info ? c.path_info : "-");
      EXPECT_EQ(r.exit_status, 0);
    }
  }
}

TEST(Routing, RequestsThatFitNoRouteGetTheirNotice) {
  Site site;
  struct Case {
    const char* method;  // nullptr: unset
    const char* path_info;
    const char* notice;
  } cases[] = {
      {"GET", "/x", "Opción no válida"},      {"GET", "/X", "Opción no válida"},
      {"GET", "/a/b", "Opción no válida"},    {"POST", "/x", "opcion no válida"},
      {"post", "/consulta", "opcion no válida"}, {"HEAD", nullptr, "Llamada no válida"},
      {"PUT", "/x", "Llamada no válida"},     {nullptr, nullptr, "Llamada no válida"},
      {"", "", "Llamada no válida"},
  };
  for (const Case& c : cases) {
    CgiRequest request{site.Env(c.method ? c.method : ""), {}, site.dir.path()};
    if (!c.method) request.env.erase("REQUEST_METHOD");
    if (c.path_info) request.env["PATH_INFO"] = c.path_info;
    CgiResult r = RunCgi(request);
    EXPECT_EQ(r.out, Page(NoticeBlock(c.notice))) << (c.method ? c.method : "-") << " "
                                                  << (c.path_info ? c.path_info : "-");
    EXPECT_EQ(r.exit_status, 0);
  }
}

TEST(Routing, TheFormTargetIsTheConfiguredHost) {
  Site site;
  CgiRequest request{site.Env("GET"), {}, site.dir.path()};
  request.env["QUILMARO_HOST"] = "ssocial.example.edu:8080";
  EXPECT_EQ(RunCgi(request).out, Page(FormBlocks("ssocial.example.edu:8080")));
}

// The scheme begins the form's target, the home link and every link back to
// the form. QUILMARO_SCHEME fixes it, in any case; without it the request's
// own scheme does, as the web server tells it (HTTPS "on", REQUEST_SCHEME),
// so that a page served over TLS posts its form over TLS.
TEST(Routing, TheSchemeOfEveryLinkIsTheConfiguredOneElseTheRequests) {
  Site site;
  auto with_https = [](std::string page) {
    int replaced = 0;
    for (size_t at = page.find("http://example.edu"); at != std::string::npos;
         at = page.find("http://example.edu", at + 1), ++replaced)
      page.replace(at, 4, "https");
    EXPECT_GT(replaced, 0);
    return page;
  };
  struct Page {
    const char* method;
    const char* path_info;
    const char* body;
  } pages[] = {{"GET", "", ""}, {"GET", "/x", ""}, {"POST", "", "Matricula=123456"}};
  using Env = std::map<std::string, std::string>;
  struct Case {
    Env env;
    bool https;
  } cases[] = {
      {{}, false},
      {{{"HTTPS", "on"}}, true},
      {{{"HTTPS", "ON"}}, true},
      {{{"HTTPS", "On"}, {"REQUEST_SCHEME", "http"}}, true},
      {{{"HTTPS", "off"}}, false},
      {{{"HTTPS", ""}}, false},
      {{{"HTTPS", "on "}}, false},
      {{{"REQUEST_SCHEME", "https"}}, true},
      {{{"REQUEST_SCHEME", "HTTPS"}}, true},
      {{{"REQUEST_SCHEME", "http"}}, false},
      {{{"QUILMARO_SCHEME", "http"}}, false},
      {{{"QUILMARO_SCHEME", "https"}}, true},
      {{{"QUILMARO_SCHEME", "HTTPS"}}, true},
      {{{"QUILMARO_SCHEME", "Http"}, {"HTTPS", "on"}, {"REQUEST_SCHEME", "https"}}, false},
      {{{"QUILMARO_SCHEME", "https"}, {"HTTPS", "off"}, {"REQUEST_SCHEME", "http"}}, true},
      {{{"QUILMARO_SCHEME", ""}, {"HTTPS", "on"}}, true},  // empty is unset
  };
  for (const Page& p : pages) {
    CgiRequest request{site.Env(p.method), {p.body}, site.dir.path()};
    request.env["PATH_INFO"] = p.path_info;
    request.env["CONTENT_LENGTH"] = std::to_string(std::string(p.body).size());
    request.env["CONTENT_TYPE"] = "application/x-www-form-urlencoded";
    std::string plain = RunCgi(request).out;
    ASSERT_NE(plain.find("http://example.edu"), std::string::npos) << p.method << p.path_info;
    for (const Case& c : cases) {
      CgiRequest variant = request;
      std::string label = std::string(p.method) + p.path_info;
      for (const auto& [k, v] : c.env) {
        variant.env[k] = v;
        label += " " + k + "=" + v;
      }
      CgiResult r = RunCgi(variant);
      EXPECT_EQ(r.out, c.https ? with_https(plain) : plain) << label;
      EXPECT_EQ(r.exit_status, 0) << label;
    }
  }
}

TEST(Routing, WithoutAHostNameTheRequestFailsAfterTheTopTemplate) {
  Site site;
  CgiRequest request{site.Env("GET"), {}, site.dir.path()};
  request.env.erase("QUILMARO_HOST");
  std::string failure =
      "The host name of the web server is not configured: set QUILMARO_HOST. Error Number =  65004";
  EXPECT_EQ(RunCgi(request).out, kTopBytes + InternalErrorPage(failure, false));
  request.output = Output::kFile;
  EXPECT_EQ(RunCgi(request).out, InternalErrorPage(failure, true));
}

TEST(Routing, ANoticeWithoutBottomTemplateEndsInTheInternalErrorPage) {
  Site site;
  unlink(site.dir.File("abajo.html").c_str());
  CgiRequest request{site.Env("PUT"), {}, site.dir.path()};
  std::string failure = "Cannot open abajo.html: No such file or directory Error Number =  2";
  EXPECT_EQ(RunCgi(request).out,
            kTopBytes + NoticeBlock("Llamada no válida") + InternalErrorPage(failure, false));
}

}  // namespace
