// The program run as a web server runs it: failures that escape the
// application end in the internal error page, which replaces what a regular
// file already held and follows what a pipe already carried.
#include <gtest/gtest.h>

#include "support/pages.h"
#include "support/run_cgi.h"

namespace {


struct Both {
  CgiResult pipe;
  CgiResult file;
};

Both RunBoth(CgiRequest request) {
  request.output = Output::kPipe;
  CgiResult pipe = RunCgi(request);
  request.output = Output::kFile;
  CgiResult file = RunCgi(request);
  return {pipe, file};
}

TEST(InternalErrorPage, ABadPercentSequenceEndsTheRequestBeforeRouting) {
  Site site;
  CgiRequest request{site.Env("GET"), {}, site.dir.path()};
  request.env["QUERY_STRING"] = "Matricula=%zz";
  Both r = RunBoth(request);
  std::string page = InternalErrorPage(
      "Invalid data passed to UrlDecode() function. Error Number =  65001", true);
  EXPECT_EQ(r.pipe.out, page);
  EXPECT_EQ(r.file.out, page);
  EXPECT_EQ(r.pipe.exit_status, 2);
}

TEST(InternalErrorPage, AContentLengthBeyond32BitsFailsBeforeAnythingIsWritten) {
  Site site;
  CgiRequest request{site.Env("POST"), {"Matricula=123456"}, site.dir.path()};
  request.env["CONTENT_LENGTH"] = "2147483648";
  request.env["SCRIPT_NAME"] = "/x/<&>";
  Both r = RunBoth(request);
  std::string page = InternalErrorPage("Overflow Error Number =  6", true, "/x/<&>");
  EXPECT_EQ(r.pipe.out, page);
  EXPECT_EQ(r.file.out, page);
}

TEST(InternalErrorPage, ReplacesAFileButFollowsAPipe) {
  // Without the bottom template the form page is written and then fails.
  Site site;
  unlink(site.dir.File("abajo.html").c_str());
  CgiRequest request{site.Env("GET"), {}, site.dir.path()};
  request.env.erase("SCRIPT_NAME");
  Both r = RunBoth(request);
  std::string failure = "Cannot open abajo.html: No such file or directory Error Number =  2";
  EXPECT_EQ(r.pipe.out, kTopBytes + FormBlocks() + InternalErrorPage(failure, false, ""));
  EXPECT_EQ(r.file.out, InternalErrorPage(failure, true, ""));
}

// A file that held bytes before the program started keeps them: the page
// replaces only the program's own output. A file opened for appending cannot
// be rewound (its writes land at the end wherever the position is), so it
// takes the page as a pipe does.
TEST(InternalErrorPage, KeepsWhatAFileHeldBeforeAndTreatsAppendingAsAStream) {
  Site site;
  unlink(site.dir.File("abajo.html").c_str());
  CgiRequest request{site.Env("GET"), {}, site.dir.path()};
  request.output = Output::kFile;
  request.file_prefix = "caller's log line\n";
  std::string failure = "Cannot open abajo.html: No such file or directory Error Number =  2";
  std::string form = kTopBytes + FormBlocks();
  EXPECT_EQ(RunCgi(request).out, request.file_prefix + InternalErrorPage(failure, true));
  request.file_append = true;
  EXPECT_EQ(RunCgi(request).out, request.file_prefix + form + InternalErrorPage(failure, false));
  // Nothing written yet: the page begins the response, with its header block.
  request.env["CONTENT_LENGTH"] = "2147483648";
  EXPECT_EQ(RunCgi(request).out,
            request.file_prefix + InternalErrorPage("Overflow Error Number =  6", true));
}

TEST(InternalErrorPage, AMissingTopTemplateIsTheWholeResponse) {
  Site site;
  unlink(site.dir.File("arriba.html").c_str());
  for (const char* method : {"GET", "POST", "HEAD"}) {
    Both r = RunBoth({site.Env(method), {}, site.dir.path()});
    std::string page = InternalErrorPage(
        "Cannot open arriba.html: No such file or directory Error Number =  2", true);
    EXPECT_EQ(r.pipe.out, page) << method;
    EXPECT_EQ(r.file.out, page) << method;
  }
}

TEST(InternalErrorPage, TheAdministratorComesFromTheDeployment) {
  Site site;
  CgiRequest request{site.Env("GET"), {}, site.dir.path()};
  request.env["QUERY_STRING"] = "a=%";
  request.env.erase("QUILMARO_ADMIN");
  CgiResult r = RunCgi(request);
  EXPECT_EQ(r.out, InternalErrorPage(
                       "Invalid data passed to UrlDecode() function. Error Number =  65001",
                       true, "/cgi-bin/quilmaro/quilmaro.exe", QUILMARO_DEFAULT_ADMIN));
}

TEST(RequestBody, ABodyDeclaredBeyondTheLimitIsRefusedBeforeItIsRead) {
  Site site;
  CgiRequest request{site.Env("POST"), {"Matricula="}, site.dir.path()};
  request.env["CONTENT_TYPE"] = "application/x-www-form-urlencoded";
  request.env["CONTENT_LENGTH"] = "2147483647";
  CgiResult r = RunCgi(request);
  EXPECT_EQ(r.out, InternalErrorPage("The request body of 2147483647 bytes is larger than the "
                                     "limit of 1048576 bytes. Error Number =  65002",
                                     true));
  request.env["QUILMARO_MAX_BODY"] = "5";
  request.env["CONTENT_LENGTH"] = "6";
  EXPECT_NE(RunCgi(request).out.find("larger than the limit of 5 bytes"), std::string::npos);
}

TEST(RequestBody, ABodyCutShortIsRefusedRatherThanRead) {
  Site site;
  CgiRequest request{site.Env("POST"), {"Matricula=12345"}, site.dir.path()};
  request.env["CONTENT_TYPE"] = "application/x-www-form-urlencoded";
  request.env["CONTENT_LENGTH"] = "16";
  CgiResult r = RunCgi(request);
  EXPECT_EQ(r.out, InternalErrorPage(
                       "The request body ended after 15 of 16 bytes. Error Number =  65003", true));
}

TEST(RequestBody, PiecesAreJoinedAndNothingBeyondTheLengthIsRead) {
  Site site;
  CgiRequest request{site.Env("POST"), {"Matri", "cula=12", "3456", "&Matricula=999999"},
                     site.dir.path()};
  request.env["CONTENT_TYPE"] = "application/x-www-form-urlencoded; charset=UTF-8";
  request.env["CONTENT_LENGTH"] = "16";
  CgiResult r = RunCgi(request);
  EXPECT_NE(r.out.find(Cp("Nombre: Ana Lucía Torres Méndez,  matrícula: 123456</p>")),
            std::string::npos);
  EXPECT_EQ(r.exit_status, 0);
}

TEST(RequestBody, OnlyAnExactPostIsReadAndOnlyTheFormEncodingIsSplit) {
  Site site;
  struct Case {
    const char* method;
    const char* content_type;
    const char* query;
    bool report;  // else the unexpected-error page for the absent field
  } cases[] = {
      {"POST", "application/x-www-form-urlencoded", "", true},
      {"POST", "APPLICATION/X-WWW-FORM-URLENCODED", "", true},
      {"POST", "multipart/form-data; boundary=x", "", false},
      {"post", "application/x-www-form-urlencoded", "", false},
      {"post", "application/x-www-form-urlencoded", "Matricula=123456", true},
      {"POST", "text/plain", "matricula=123456", true},
  };
  for (const Case& c : cases) {
    CgiRequest request{site.Env(c.method), {"Matricula=123456"}, site.dir.path()};
    request.env["CONTENT_TYPE"] = c.content_type;
    request.env["CONTENT_LENGTH"] = "16";
    request.env["QUERY_STRING"] = c.query;
    CgiResult r = RunCgi(request);
    bool report = r.out.find(Cp("matrícula: 123456</p>")) != std::string::npos;
    EXPECT_EQ(report, c.report) << c.method << " " << c.content_type << " " << c.query;
    if (!c.report) {
      EXPECT_NE(r.out.find(UnexpectedErrorBlock("13", "Type mismatch")), std::string::npos);
    }
  }
}

TEST(Output, AReaderThatGoesAwayDoesNotEndTheRequest) {
  Site site;
  CgiRequest request{site.Env("POST"), {"Matricula=123456"}, site.dir.path()};
  request.env["CONTENT_TYPE"] = "application/x-www-form-urlencoded";
  request.env["CONTENT_LENGTH"] = "16";
  request.close_stdout_at_once = true;
  CgiResult r = RunCgi(request);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exit_status, 0);
}

}  // namespace
