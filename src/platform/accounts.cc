#include "platform/accounts.h"

#include <grp.h>
#include <pwd.h>

std::string UserName(unsigned uid) {
  const passwd* user = getpwuid(uid);
  return user ? user->pw_name : std::to_string(uid);
}

std::string GroupName(unsigned gid) {
  const group* entry = getgrgid(gid);
  return entry ? entry->gr_name : std::to_string(gid);
}
