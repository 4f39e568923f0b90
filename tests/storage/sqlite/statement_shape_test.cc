#include "storage/sqlite/statement_shape.h"

#include <gtest/gtest.h>

#include "hours_query/student_hours_database.h"

namespace {

TEST(StatementShape, TakesTheNumbersComparedByEqualsAndNothingElse) {
  struct Case {
    std::string sql;
    std::string text;
    std::vector<int64_t> numbers;
  } cases[] = {
      {"SELECT a FROM t WHERE m=123456", "SELECT a FROM t WHERE m=?", {123456}},
      {"WHERE (((m) = -12345) AND ((cf)=TRUE))", "WHERE (((m) = ?) AND ((cf)=TRUE))", {-12345}},
      {"WHERE a = 1 AND b = 2", "WHERE a = ? AND b = ?", {1, 2}},
      {"WHERE a <= 7 OR a == 8", "WHERE a <= ? OR a == ?", {7, 8}},
      // Numbers that are not whole numbers compared by "=" stay.
      {"WHERE a = 1.5 OR a = 1e3 OR a = 0x10 OR a = 2b", "WHERE a = 1.5 OR a = 1e3 OR a = 0x10 OR a = 2b", {}},
      {"SELECT t1.x FROM t1 ORDER BY 1 LIMIT 5", "SELECT t1.x FROM t1 ORDER BY 1 LIMIT 5", {}},
      {"WHERE n = 'a=1' AND \"c=2\" = 3", "WHERE n = 'a=1' AND \"c=2\" = ?", {3}},
      {"WHERE n = 'it''s =4' -- x=5\n AND m=6 /* y=7 */", "WHERE n = 'it''s =4' -- x=5\n AND m=? /* y=7 */", {6}},
      {"WHERE [a=1] = 2", "WHERE [a=1] = ?", {2}},
      // Beyond 64 bits the number stays text, as SQLite reads it (a real).
      {"WHERE a = 9223372036854775807", "WHERE a = ?", {INT64_MAX}},
      {"WHERE a = -9223372036854775808", "WHERE a = ?", {INT64_MIN}},
      {"WHERE a = 9223372036854775808", "WHERE a = 9223372036854775808", {}},
      {"WHERE a = -", "WHERE a = -", {}},
      {"WHERE a =", "WHERE a =", {}},
  };
  for (const Case& c : cases) {
    StatementShape shape = ShapeOf(c.sql);
    EXPECT_EQ(shape.text, c.text) << c.sql;
    EXPECT_EQ(shape.numbers, c.numbers) << c.sql;
  }
}

// The report's statements differ between students in the ID alone.
TEST(StatementShape, EachReportStatementHasOneShapeForEveryStudent) {
  for (auto statement : {NameStatement, CommunityStatement, ProfessionalStatement}) {
    StatementShape a = ShapeOf(statement(123456)), b = ShapeOf(statement(-12345));
    EXPECT_EQ(a.text, b.text);
    EXPECT_EQ(a.numbers, std::vector<int64_t>{123456});
    EXPECT_EQ(b.numbers, std::vector<int64_t>{-12345});
  }
}

}  // namespace
