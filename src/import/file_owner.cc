#include "import/file_owner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "import/import_error.h"
#include "platform/accounts.h"

void SetOwnerAndMode(const std::string& target, const std::string& temporary) {
  size_t slash = target.rfind('/');
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
  struct stat old_file, new_file, dir;
  if (stat(temporary.c_str(), &new_file) != 0 || stat(folder.c_str(), &dir) != 0) return;
  const bool exists = stat(target.c_str(), &old_file) == 0;
  const bool root = geteuid() == 0;
  uid_t uid = exists ? old_file.st_uid : new_file.st_uid;
  gid_t gid = exists ? old_file.st_gid : new_file.st_gid;
  if (root && dir.st_uid != 0) uid = dir.st_uid;
  // A database of root's group in a folder of another's group is what a
  // copy as root left there (cp, mv): root's import, the restore, gives it
  // the folder's group back, which the timer's imports keep.
  if (root && (!exists || (old_file.st_gid == 0 && dir.st_gid != 0))) gid = dir.st_gid;
  if ((uid != new_file.st_uid || gid != new_file.st_gid) &&
      chown(temporary.c_str(), uid, gid) != 0) {
    std::string why = std::strerror(errno);
    // The folder's owner is who imports; a database of another user's there
    // is what an import run by hand left behind.
    std::string fix = dir.st_uid == geteuid() && uid != geteuid()
                          ? "give it to the folder's owner, as root: chown " +
                                UserName(dir.st_uid) + " " + target
                          : "run the import as " + UserName(uid);
    throw ImportError{"cannot give the new database the owner and group of " + target + " (" +
                      UserName(uid) + ":" + GroupName(gid) + "): " + why + "; " + fix};
  }
  if (exists && chmod(temporary.c_str(), old_file.st_mode & 07777) != 0)
    throw ImportError{"cannot give the new database the mode of " + target + ": " +
                      std::strerror(errno)};
}
