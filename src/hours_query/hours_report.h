// The answer to a POST of the form: the student's name, the hours of each
// category by institution with their totals, and the grand total.
#pragma once

#include <cstdint>
#include <string>

// Holds the application's one trap: any failure of the query ends in the
// unexpected-error page.
void RunHoursQuery();

void ReportStudentName(int32_t student_id);
void WriteStudentLine(const std::string& name, int32_t student_id);
void ReportCommunityHours(int32_t student_id);
void ReportProfessionalHours(int32_t student_id);
