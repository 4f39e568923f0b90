// The application's settings, fixed for the deployment but for the option
// that PATH_INFO carries.
#pragma once

#include "hours_query/hours_query.h"

// Fills q.settings. The host name comes from QUILMARO_HOST, else the
// build's default; without either the request fails, since a form whose
// target names no host could never come back to the program. QUILMARO_SCHEME
// (http, the default, or https) begins both URLs; any other value fails.
void LoadSettings(HoursQuery& q);
