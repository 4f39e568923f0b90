// The hours query through the binary, on the sample database built by the
// importer: the student ID's tests and the failures of the query, to the
// byte. The report of each case of the sample data, and the pages of a null
// name, a null hours value and a grand total beyond 32 bits, are kept pages
// (golden_pages_test.cc).
#include <gtest/gtest.h>

#include "support/pages.h"
#include "support/run_cgi.h"

namespace {

CgiResult Post(const Site& site, const std::string& body,
               const std::map<std::string, std::string>& extra = {}) {
  return RunCgi(PostRequest(site, body, extra));
}

TEST(HoursReport, RefusesIdsWhoseDecimalTextIsNotSixCharacters) {
  Site site;
  for (const char* id : {"012345", "12345", "1234567", "-1234", "0", "-100000", "%2B12345"}) {
    CgiResult r = Post(site, std::string("Matricula=") + id);
    EXPECT_EQ(r.out, GoldenPage("notice-id-length.html")) << id;
  }
}

TEST(HoursReport, AnIdThatIsNoNumberIsTheConversionFailure) {
  Site site;
  struct Case {
    std::string body;
    std::string code;
    std::string description;
  } cases[] = {
      {"Otro=123456", "13", "Type mismatch"},
      {"Matricula=", "13", "Type mismatch"},
      {"Matricula=12a456", "13", "Type mismatch"},
      {"Matricula=123456&Matricula=234567", "13", "Type mismatch"},
      {"Matricula=99999999999", "6", "Overflow"},
  };
  for (const Case& c : cases) {
    CgiResult r = Post(site, c.body);
    EXPECT_EQ(r.out, kTopBytes + UnexpectedErrorBlock(c.code, c.description) + kBottomBytes)
        << c.body;
    EXPECT_EQ(r.exit_status, 1);
  }
}

TEST(HoursReport, DatabaseFailuresShowTheEnginesCodeAndDescription) {
  Site site;
  TempDir dir;
  WriteFile(dir.File("not-a-db"), std::string(4096, 'x'));
  WriteFile(dir.File("empty.db"), "");
  struct Case {
    std::string path;
    std::string code;
    std::string description;
  } cases[] = {
      {dir.File("missing.db"), "14", "Cannot open the student hours database: unable to open database file"},
      {dir.File("not-a-db"), "26", "file is not a database"},
      {dir.File("empty.db"), "1", "no such table: alumno"},
  };
  for (const Case& c : cases) {
    CgiResult r = Post(site, "Matricula=123456", {{"QUILMARO_DB", c.path}});
    EXPECT_EQ(r.out, kTopBytes + UnexpectedErrorBlock(c.code, c.description) + kBottomBytes)
        << c.path;
  }
  // The database is never created.
  EXPECT_NE(access(dir.File("missing.db").c_str(), F_OK), 0);
}

TEST(HoursReport, AFailingBottomTemplateAfterTheErrorPageGoesToTheGateway) {
  Site site;
  unlink(site.dir.File("abajo.html").c_str());
  CgiResult r = Post(site, "Matricula=abc");
  EXPECT_EQ(r.out, kTopBytes + UnexpectedErrorBlock("13", "Type mismatch") +
                       InternalErrorPage("Cannot open abajo.html: No such file or directory "
                                         "Error Number =  2",
                                         false));
  // The notice's own failure goes to the query's trap first.
  r = Post(site, "Matricula=12345");
  EXPECT_EQ(r.out, kTopBytes + NoticeBlock("La matrícula tiene que ser de 6 dígitos") +
                       UnexpectedErrorBlock("2", "Cannot open abajo.html: No such file or directory") +
                       InternalErrorPage("Cannot open abajo.html: No such file or directory "
                                         "Error Number =  2",
                                         false));
}

}  // namespace
