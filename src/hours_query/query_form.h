#pragma once

#include "hours_query/hours_query.h"

// The page that answers a GET: the form that posts a student ID back.
void ShowQueryForm(HoursQuery& q);
