#include <sys/stat.h>

#include <cstdio>
#include <ctime>

#include "check/checks.h"
#include "platform/accounts.h"
#include "storage/backends.h"

namespace {

// "3 d 4 h", "5 h 2 min", "40 s": an age as an administrator reads it.
std::string Duration(long long seconds) {
  char text[48];
  if (seconds >= 86400)
    std::snprintf(text, sizeof text, "%lld d %lld h", seconds / 86400, seconds % 86400 / 3600);
  else if (seconds >= 3600)
    std::snprintf(text, sizeof text, "%lld h %lld min", seconds / 3600, seconds % 3600 / 60);
  else if (seconds >= 60)
    std::snprintf(text, sizeof text, "%lld min", seconds / 60);
  else
    std::snprintf(text, sizeof text, "%lld s", seconds);
  return text;
}

}  // namespace

std::vector<Verdict> CheckDatabaseFile(const CheckTarget& target, Measures& measures) {
  const Backend* backend = RecognisedBackend(target.database);
  if (backend && !backend->names_file) return {};
  struct stat file, folder;
  const std::string& db = target.database;
  size_t slash = db.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : db.substr(0, slash);
  // The database's own line already says why it cannot be seen.
  if (stat(db.c_str(), &file) != 0) return {};
  std::vector<Verdict> verdicts;

  // Each import writes a new file, so its time is that of the last import.
  long long age = static_cast<long long>(time(nullptr)) - file.st_mtime;
  if (age < 0) age = 0;
  measures.age = age;
  // A file that the importer does not write (an Access file read directly
  // is the office's, saved when it is edited): no import to watch, and
  // nobody here replaces it.
  if (!backend || !backend->imported)
    return {{true, "age", db + " was saved " + Duration(age) + " ago (read directly, not imported)"}};
  std::string import = target.site.empty() ? "quilmaro-import" : "quilmaro-import@" + target.site;
  if (age > target.max_age)
    verdicts.push_back({false, "age",
                        db + " was written " + Duration(age) + " ago, more than " +
                            Duration(target.max_age) +
                            " (--max-age): the imports stopped; see systemctl status " + import +
                            ".timer and journalctl -u " + import + ".service",
                        true});
  else
    verdicts.push_back({true, "age", db + " was written " + Duration(age) + " ago"});

  // The import runs as the folder's owner (the package's quilmaro), which
  // may not give a new file any other owner: a database of root's, left by
  // an import run by hand, makes every later import fail.
  std::string owner = UserName(file.st_uid) + ":" + GroupName(file.st_gid);
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", file.st_mode & 07777);
  if (stat(dir.c_str(), &folder) == 0 && folder.st_uid != 0 && folder.st_uid != file.st_uid)
    verdicts.push_back({false, "owner",
                        db + " belongs to " + UserName(file.st_uid) + ", its folder to " +
                            UserName(folder.st_uid) + ": an import as " + UserName(folder.st_uid) +
                            " (the timer's) cannot keep that owner and fails; as root: chown " +
                            UserName(folder.st_uid) + " " + db,
                        true});
  else
    verdicts.push_back({true, "owner", db + " is " + owner + ", mode " + mode});
  return verdicts;
}
