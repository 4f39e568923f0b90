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
// the form; only the two schemes a web server speaks are taken.
TEST(Routing, TheSchemeOfEveryLinkIsTheConfiguredOne) {
  Site site;
  auto with_https = [](std::string page) {
    int replaced = 0;
    for (size_t at = page.find("http://example.edu"); at != std::string::npos;
         at = page.find("http://example.edu", at + 1), ++replaced)
      page.replace(at, 4, "https");
    EXPECT_GT(replaced, 0);
    return page;
  };
  struct Case {
    const char* method;
    const char* path_info;
    const char* body;
  } cases[] = {{"GET", "", ""}, {"GET", "/x", ""}, {"POST", "", "Matricula=123456"}};
  for (const Case& c : cases) {
    CgiRequest request{site.Env(c.method), {c.body}, site.dir.path()};
    request.env["PATH_INFO"] = c.path_info;
    request.env["CONTENT_LENGTH"] = std::to_string(std::string(c.body).size());
    request.env["CONTENT_TYPE"] = "application/x-www-form-urlencoded";
    std::string plain = RunCgi(request).out;
    EXPECT_NE(plain.find("http://example.edu"), std::string::npos) << c.method << c.path_info;
    request.env["QUILMARO_SCHEME"] = "http";
    EXPECT_EQ(RunCgi(request).out, plain) << c.method << c.path_info;
    request.env["QUILMARO_SCHEME"] = "https";
    CgiResult secure = RunCgi(request);
    EXPECT_EQ(secure.out, with_https(plain)) << c.method << c.path_info;
    EXPECT_EQ(secure.exit_status, 0);
  }
  const std::string failure =
      "The scheme of the web server is neither http nor https: set QUILMARO_SCHEME. "
      "Error Number =  65004";
  for (const char* scheme : {"", "HTTPS", "ftp", "https:", "https://"}) {
    CgiRequest request{site.Env("GET"), {}, site.dir.path()};
    request.env["QUILMARO_SCHEME"] = scheme;
    CgiResult r = RunCgi(request);
    EXPECT_EQ(r.out, kTopBytes + InternalErrorPage(failure, false)) << scheme;
    EXPECT_EQ(r.exit_status, 2) << scheme;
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
