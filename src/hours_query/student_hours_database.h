// The three statements of the report, for one student in the dialect of
// the database that runs them, and the opening of that database.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "hours_query/hours_query.h"
#include "storage/database.h"

// The student ID is the statements' one value, bound, never in the text.
Statement NameStatement(SqlDialect dialect, int32_t student_id);
Statement CommunityStatement(SqlDialect dialect, int32_t student_id);
Statement ProfessionalStatement(SqlDialect dialect, int32_t student_id);
// The three in the order in which the report runs them.
std::vector<Statement> PageStatements(SqlDialect dialect, int32_t student_id);

// Opens the page's database (the one the settings' database_path names, its
// statements announced) for the next cycle.
std::unique_ptr<PageDatabase> OpenStudentHoursDatabase(HoursQuery& q);
