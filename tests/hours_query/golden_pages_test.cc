// Every kind of page, as kept under tests/fixtures/pages/, from the real
// binary to the byte: on the sample data in SQLite and in the Access file,
// and on a few students added to it where the sample has no such case.
// PostgreSQL serves the same cases in tests/storage/postgres_test.cc.
#include <gtest/gtest.h>

#include "support/golden_pages.h"
#include "support/run_cgi.h"

namespace {

TEST(GoldenPages, TheSampleInSqlite) { ExpectGoldenPages(SampleGoldenCases(), SampleDatabase()); }

// The reader takes the Access file's rows in the order the file holds them,
// the script's order, so even the SSP rows come out as SQLite gives them.
TEST(GoldenPages, TheSampleInTheAccessFile) {
  ExpectGoldenPages(SampleGoldenCases(), FixturePath("ssc-sample.mdb"));
}

// Hours that are not whole: written as the shortest text that reads back
// the same value, the running total rounded half to even after each row
// (12.5 gives 12; 12 + 2.25 gives 14; 0.5 alone gives 0). Two section
// totals that fit and a sum that does not: the grand total's first two
// lines are out before the sum fails, as it is taken for the third.
TEST(GoldenPages, StudentsTheSampleLacks) {
  TempDir dir;
  std::string db = SampleDatabaseWith(
      dir.File("added.db"),
      "INSERT INTO alumno VALUES (121212, 'Rosa Fracción', 'x', 'y');"
      "INSERT INTO institucion VALUES (900003, 'Albergue Medio');"
      "INSERT INTO proyecto VALUES (900003, '2026A', 900003);"
      "INSERT INTO registro VALUES (121212, '2026A', 900003, '1', 12.5, 1);"
      "INSERT INTO institucion VALUES (900004, 'Banco Cuarto');"
      "INSERT INTO proyecto VALUES (900004, '2026A', 900004);"
      "INSERT INTO registro VALUES (121212, '2026A', 900004, '1', 2.25, 1);"
      "INSERT INTO institucion_academica VALUES (900005, 'Clínica Media');"
      "INSERT INTO proyecto_academico VALUES (900005, '2026A', 900005);"
      "INSERT INTO registro_academico VALUES (121212, '2026A', 900005, '1', 0.5, 1);"
      "INSERT INTO alumno VALUES (434343, 'Olga Big', 'x', 'y');"
      "INSERT INTO institucion VALUES (900001, 'Albergue');"
      "INSERT INTO proyecto VALUES (900001, '2026B', 900001);"
      "INSERT INTO registro VALUES (434343, '2026B', 900001, '1', 2000000000, 1);"
      "INSERT INTO institucion_academica VALUES (900002, 'Clinica');"
      "INSERT INTO proyecto_academico VALUES (900002, '2026B', 900002);"
      "INSERT INTO registro_academico VALUES (434343, '2026B', 900002, '1', 2000000000, 1);");
  ExpectGoldenPages({{.page = "report-fractional-hours.html", .body = "Matricula=121212"},
                     {.page = "unexpected-error-grand-total-overflow.html",
                      .body = "Matricula=434343",
                      .status = 1}},
                    db);
}

}  // namespace
