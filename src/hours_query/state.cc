#include "hours_query/state.h"

AppSettings app_settings;
int32_t community_total = 0;
int32_t professional_total = 0;
