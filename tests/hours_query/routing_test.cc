// Routing by method and option, through the binary: every page between the
// two templates, and the bottom template once and last.
#include <gtest/gtest.h>

#include "support/pages.h"
#include "support/run_cgi.h"

namespace {

const std::string kTopBytes = kTop;
const std::string kBottomBytes = kBottom;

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
      EXPECT_EQ(r.out, Page(FormBlocks())) << c.method << " " << (c.path_info ? c.path_info : "-");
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
