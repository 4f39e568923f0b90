// The login bound to the student ID (QUILMARO_LOGIN): with it set, a student
// reads their own record alone. Without it, both calls do nothing.
#pragma once

#include <cstdint>

#include "hours_query/hours_query.h"

// A POST needs a login that the expression matches: otherwise the notice
// that the page needs one, and a line in the log that the web server's
// authentication is missing.
void RequireLogin(HoursQuery& q);

// A POST of another student's ID ends in the notice that one may look up
// one's own hours alone, before anything of that student is read.
void RefuseAnotherStudent(HoursQuery& q, int32_t student_id);
