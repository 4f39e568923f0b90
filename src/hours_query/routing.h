// The application's entry, and the route by the upper-cased method and the
// option of PATH_INFO.
#pragma once

#include "gateway/request.h"
#include "hours_query/hours_query.h"
#include "storage/database.h"

// Copies the top template, fills the settings, routes, copies the bottom
// template. The request's own state is made here and goes with it.
void HandleRequest(RequestEnvironment& request, DbEngine& engine);

void HandleGet(HoursQuery& q);
void HandlePost(HoursQuery& q);
