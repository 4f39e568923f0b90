#include "hours_query/student_hours_database.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <unistd.h>

#include <chrono>
#include <thread>

#include "storage/sqlite/sqlite_schema.h"
#include "storage/sqlite/collation.h"
#include "platform/value.h"
#include "storage/backends.h"
#include "support/failure_of.h"
#include "support/golden_pages.h"
#include "support/page_of.h"
#include "support/pages.h"
#include "support/run_cgi.h"

namespace {

// SQLite's dialect, which the Access copy shares, and PostgreSQL's.
const SqlDialect kQuestionMark = {};
const SqlDialect kNumbered = {"$1", " NULLS FIRST", "source_row"};

// The student ID is a bound value: one text serves every student (and is
// prepared once), holds no digit of the ID, and differs between the
// dialects only where they do.
TEST(Statements, BindTheStudentIdAndShareOneTextForEveryStudent) {
  for (auto statement : {NameStatement, CommunityStatement, ProfessionalStatement}) {
    for (SqlDialect dialect : {kQuestionMark, kNumbered}) {
      Statement a = statement(dialect, 123456), b = statement(dialect, -98765);
      EXPECT_EQ(a.text, b.text);
      EXPECT_EQ(a.values, std::vector<int32_t>{123456});
      EXPECT_EQ(b.values, std::vector<int32_t>{-98765});
      EXPECT_EQ(a.text.find("123456"), std::string::npos) << a.text;
    }
  }
  std::vector<Statement> page = PageStatements(kNumbered, 234567);
  ASSERT_EQ(page.size(), 3u);
  EXPECT_EQ(page[0], NameStatement(kNumbered, 234567));
  EXPECT_EQ(page[1], CommunityStatement(kNumbered, 234567));
  EXPECT_EQ(page[2], ProfessionalStatement(kNumbered, 234567));
}

sqlite3* OpenWritable(const std::string& path) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  RegisterGeneralCollation(db);
  return db;
}

void Exec(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << message;
}

// The lookups use the indexes of the schema: no registration table is
// scanned whole, whatever its size.
TEST(Statements, UseTheSchemasIndexes) {
  sqlite3* db = OpenWritable(SampleDatabase());
  for (const Statement& statement : PageStatements(kQuestionMark, 123456)) {
    const std::string& sql = statement.text;
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &stmt, nullptr),
              SQLITE_OK);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::string detail = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 3));
      EXPECT_EQ(detail.rfind("SCAN", 0), std::string::npos) << sql << "\n" << detail;
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
}

TEST(Statements, SortInstitutionsAsTheAccessDatabaseDoes) {
  TempDir dir;
  std::string path = AccentOrderDatabase(dir.File("order.db"));
  Site site;
  CgiRequest request{site.Env("POST"), {"Matricula=111111"}, site.dir.path()};
  request.env["QUILMARO_DB"] = path;
  request.env["CONTENT_TYPE"] = "application/x-www-form-urlencoded";
  request.env["CONTENT_LENGTH"] = "16";
  EXPECT_EQ(RunCgi(request).out, GoldenPage(AccentOrderCase().page));
}

// A writer holding the database makes a lookup wait for it, up to the busy
// timeout; beyond it the lookup fails with SQLite's code and message.
TEST(Statements, WaitForAWriterUpToTheBusyTimeout) {
  TempDir dir;
  std::string path = dir.File("locked.db");
  WriteFile(path, ReadFileBytes(SampleDatabase()));
  Site site;
  CgiRequest request{site.Env("POST"), {"Matricula=234567"}, site.dir.path()};
  request.env["QUILMARO_DB"] = path;
  request.env["CONTENT_TYPE"] = "application/x-www-form-urlencoded";
  request.env["CONTENT_LENGTH"] = "16";

  for (int hold_ms : {300, 2500}) {
    sqlite3* writer = OpenWritable(path);
    Exec(writer, "BEGIN EXCLUSIVE");
    Exec(writer, "UPDATE alumno SET taller = taller");
    std::thread release([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms));
      Exec(writer, "COMMIT");
      sqlite3_close(writer);
    });
    CgiResult r = RunCgi(request);
    release.join();
    if (hold_ms < 1000) {
      EXPECT_NE(r.out.find(Cp("Nombre: Bruno Salazar Ortiz,  matrícula: 234567</p>")),
                std::string::npos);
    } else {
      EXPECT_EQ(r.out, std::string(kTop) + UnexpectedErrorBlock("5", "database is locked") + kBottom);
    }
  }
}

}  // namespace

namespace {

// The engine's connection reads the file through a mapping, one request's
// statements in one read transaction.
class EngineConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.File("mapped.db");
    WriteFile(path_, ReadFileBytes(SampleDatabase()));
    engine_ = NewEngine();
  }

  // A page of the statements, as a request reads them.
  std::unique_ptr<PageReading> Page(const std::vector<Statement>& statements) {
    return PageOf(*engine_, path_, statements);
  }

  // The page's next cycle, the name statement's.
  static std::string StudentName(PageReading& page) {
    auto cycle = page.Open();
    auto rows = cycle->Query();
    return rows->AtEnd() ? "" : ValueText(rows->Field("nombre_alumno"));
  }

  // An UPDATE by another connection; SQLITE_BUSY while a reader holds the file.
  int Rename(const char* name) {
    sqlite3* writer = OpenWritable(path_);
    sqlite3_busy_timeout(writer, 0);
    int rc = sqlite3_exec(writer,
                          ("UPDATE alumno SET nombre_alumno = '" + std::string(name) +
                           "' WHERE matricula = 234567").c_str(),
                          nullptr, nullptr, nullptr);
    sqlite3_close(writer);
    return rc;
  }

  TempDir dir_;
  std::string path_;
  std::unique_ptr<DbEngine> engine_;
};

// What one statement read, the next reads too: a writer cannot commit
// between the cycles of a report.
TEST_F(EngineConnection, ReadsOneStateOfTheDatabase) {
  auto page = Page({NameStatement(kQuestionMark, 234567), NameStatement(kQuestionMark, 234567)});
  EXPECT_EQ(StudentName(*page), Cp("Bruno Salazar Ortiz"));
  EXPECT_EQ(Rename("X"), SQLITE_BUSY);
  EXPECT_EQ(StudentName(*page), Cp("Bruno Salazar Ortiz"));
}

// In a long-lived process each request reads the database as it is when
// the request starts: changed in place, or replaced by renaming (the
// importer's way), which the engine sees by the file's identity.
TEST_F(EngineConnection, EachRequestOfALongLivedProcessReadsTheDatabaseAsItThenIs) {
  const std::vector<Statement> name = {NameStatement(kQuestionMark, 234567)};
  EXPECT_EQ(StudentName(*Page(name)), Cp("Bruno Salazar Ortiz"));
  EXPECT_EQ(Rename("Changed In Place"), SQLITE_OK);
  EXPECT_EQ(StudentName(*Page(name)), "Changed In Place");

  std::string replacement = dir_.File("new.db");
  WriteFile(replacement, ReadFileBytes(SampleDatabase()));
  ASSERT_EQ(rename(replacement.c_str(), path_.c_str()), 0);
  EXPECT_EQ(StudentName(*Page(name)), Cp("Bruno Salazar Ortiz"));
}

// Another program cutting the file short under the reader (SQLite's own
// writers wait for its lock) makes the next read past the new end a damaged
// database, not the end of the process.
TEST_F(EngineConnection, AFileCutShortUnderTheReaderReadsAsDamaged) {
  auto page = Page({NameStatement(kQuestionMark, 234567), ProfessionalStatement(kQuestionMark, 123456)});
  EXPECT_EQ(StudentName(*page), Cp("Bruno Salazar Ortiz"));
  ASSERT_EQ(truncate(path_.c_str(), 4096), 0);
  auto cycle = page->Open();
  auto failure = FailureOf([&] { cycle->Query(); });
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->code() & 0xff, SQLITE_CORRUPT) << failure->description();
}

}  // namespace
