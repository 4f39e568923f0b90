// The three statements of the report, built from the student ID, and the
// opening of the database that each runs against.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "hours_query/hours_query.h"
#include "storage/database.h"

// The ID's decimal text is the only thing from the request in a statement.
std::string NameStatement(int32_t student_id);
std::string CommunityStatement(int32_t student_id);
std::string ProfessionalStatement(int32_t student_id);

// Opens the database that the settings' database_path names, through the
// process's engine.
std::unique_ptr<Database> OpenStudentHoursDatabase(HoursQuery& q);
