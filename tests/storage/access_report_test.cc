// The Access file read directly serves the same reports as SQLite: for every
// student of the sample, the page from ssc-sample.mdb, from the database the
// importer makes of it and from the database built from ssc-sample.sql are
// the same bytes.
#include <gtest/gtest.h>

#include <cstdlib>

#include "storage/access_fixtures.h"
#include "support/pages.h"
#include "support/run_cgi.h"

namespace {

CgiResult Post(const Site& site, const std::string& db, const std::string& id) {
  return PostStudentId(site, id, db);
}

// The importer's copy of the sample Access file, made once.
const std::string& ImportedMdb() {
  static TempDir dir;
  static const std::string path = [] {
    std::string db = dir.File("from-mdb.db");
    std::string command =
        QuilmaroImport() + " " + FixturePath("ssc-sample.mdb") + " " + db + " 2>/dev/null";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("import failed");
    return db;
  }();
  return path;
}

// SQLite gives the SSP rows, which the statement does not order, in the
// order of the rows' insertion. The reader inserts each table's rows in the
// order the Access file holds them, which is the script's order, so even
// that section comes out the same and the pages compare whole.
TEST(AccessReport, EveryStudentIsReportedAlikeFromAllThreeSources) {
  Site site;
  const std::vector<std::string> ids = SampleStudentIds();
  ASSERT_GE(ids.size(), 220u);  // 20 named students and 200 ordinary ones
  const std::string mdb = FixturePath("ssc-sample.mdb");
  int reports = 0;
  for (const std::string& id : ids) {
    CgiResult from_sql = Post(site, SampleDatabase(), id);
    CgiResult from_mdb = Post(site, mdb, id);
    CgiResult imported = Post(site, ImportedMdb(), id);
    EXPECT_EQ(from_mdb.out, from_sql.out) << "student " << id << " read from the .mdb";
    EXPECT_EQ(imported.out, from_sql.out) << "student " << id << " imported from the .mdb";
    EXPECT_EQ(from_mdb.exit_status, from_sql.exit_status) << "student " << id;
    EXPECT_EQ(imported.exit_status, from_sql.exit_status) << "student " << id;
    if (from_sql.out.find("TOTAL") != std::string::npos) ++reports;
  }
  EXPECT_GE(reports, 150);  // most of them are reports, not notices or error pages
}

// What the comparison rests on, seen in the Access file's own pages: text
// in the code page, and null kept apart from empty text (a null name or
// hours value fails, a null institution name prints as nothing).
TEST(AccessReport, KeepsTextAndNullsAsTheFileHoldsThem) {
  Site site;
  const std::string mdb = FixturePath("ssc-sample.mdb");
  CgiResult ana = Post(site, mdb, "123456");
  EXPECT_NE(ana.out.find(Cp("Nombre: Ana Lucía Torres Méndez,  matrícula: 123456</p>\r\n")),
            std::string::npos);
  EXPECT_NE(Post(site, mdb, "777777").out.find("1) 60 horas en <br>\r\n"), std::string::npos);
  CgiResult null_hours = Post(site, mdb, "666666");
  EXPECT_NE(null_hours.out.find(Cp("2)  horas en Protección Civil Municipal<br>\r\n")),
            std::string::npos);
  EXPECT_NE(null_hours.out.find(Cp("Código: 94<br>")), std::string::npos);
  CgiResult null_name = Post(site, mdb, "135790");
  EXPECT_EQ(null_name.out,
            kTop + UnexpectedErrorBlock("94", "Invalid use of Null") + std::string(kBottom));
}

}  // namespace
