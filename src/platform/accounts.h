// Names of the system's users and groups, as messages to an administrator
// show them.
#pragma once

#include <string>

// The name of a user or group id, or the number where there is no name.
std::string UserName(unsigned uid);
std::string GroupName(unsigned gid);
