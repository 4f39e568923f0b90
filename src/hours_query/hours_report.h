// The answer to a POST of the form: the student's name, the hours of each
// category by institution with their totals, and the grand total.
#pragma once

#include <cstdint>
#include <string>

#include "hours_query/hours_query.h"

// Holds the application's one trap: any failure of the query ends in the
// unexpected-error page.
void RunHoursQuery(HoursQuery& q);

void ReportStudentName(HoursQuery& q, int32_t student_id);
void WriteStudentLine(HoursQuery& q, const std::string& name, int32_t student_id);
void ReportCommunityHours(HoursQuery& q);
void ReportProfessionalHours(HoursQuery& q);
