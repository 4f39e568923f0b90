// The application's settings, fixed for the deployment but for the option
// that PATH_INFO carries and the scheme that the request may carry.
#pragma once

#include "hours_query/hours_query.h"

// Fills q.settings from the request's deployment settings. Without a host
// name the request fails, since a form whose target names no host could
// never come back to the program. QUILMARO_SCHEME fixes the scheme of both
// URLs; without it the request's own scheme (HTTPS, REQUEST_SCHEME) does.
void LoadSettings(HoursQuery& q);
