// Every kind of page, as kept under tests/fixtures/pages/, from the real
// binary to the byte: on the sample data in SQLite and in the Access file,
// and on a few students added to it where the sample has no such case.
// PostgreSQL serves the same cases in tests/storage/postgres_test.cc.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "support/golden_pages.h"
#include "support/run_cgi.h"

namespace {

TEST(GoldenPages, TheSampleInSqlite) { ExpectGoldenPages(SampleGoldenCases(), SampleDatabase()); }

// The reader takes the Access file's rows in the order the file holds them,
// the script's order, so even the SSP rows come out as SQLite gives them.
TEST(GoldenPages, TheSampleInTheAccessFile) {
  ExpectGoldenPages(SampleGoldenCases(), FixturePath("ssc-sample.mdb"));
}

// Hours that are not whole, and a grand total beyond 32 bits
// (AddedStudentsDatabase).
TEST(GoldenPages, StudentsTheSampleLacks) {
  TempDir dir;
  ExpectGoldenPages(AddedStudentsCases(), AddedStudentsDatabase(dir.File("added.db")));
}

// scripts/update-golden writes the kept pages from EveryGoldenSet(): a kept
// page that no case there names would never be written again, and a case
// whose page is not kept would compare with nothing.
TEST(GoldenPages, EveryKeptPageIsACaseOfUpdateGolden) {
  std::set<std::string> cased, kept;
  for (const GoldenSet& set : EveryGoldenSet())
    for (const GoldenCase& c : set.cases) {
      cased.insert(c.page);
      if (!c.file_page.empty()) cased.insert(c.file_page);
    }
  for (const auto& entry : std::filesystem::directory_iterator(FixturePath("pages")))
    kept.insert(entry.path().filename().string());
  EXPECT_EQ(cased, kept);
}

}  // namespace
