#pragma once

#include <string_view>

#include "hours_query/hours_query.h"

// The form's one field, the student ID: the name the form gives it and the
// report reads it by.
inline constexpr std::string_view kStudentIdField = "Matricula";

// The page that answers a GET: the form that posts a student ID back.
void ShowQueryForm(HoursQuery& q);
