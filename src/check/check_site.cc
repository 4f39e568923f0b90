// A named site as its units serve it (deploy/systemd/quilmaro-fastcgi.service,
// the "#site: " lines): the pool runs in the site's templates folder, with
// the unit's Environment= values and, over them, those of the site's
// settings file, which systemd reads as root (and passes over when it is
// missing: EnvironmentFile=-).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "check/checks.h"
#include "check/environment_file.h"

bool IsSiteName(const std::string& site) {
  if (site.empty()) return false;
  for (char c : site)
    if (!(c == '_' || c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
          (c >= 'a' && c <= 'z')))
      return false;
  return true;
}

SiteReading ReadSite(const std::string& site, const std::string& root, CheckTarget& target) {
  SiteReading reading;
  target.site = site;
  target.folder = root + QUILMARO_TEMPLATE_DIR "/" + site;
  std::string path = root + QUILMARO_DEFAULT_FILE "-" + site;
  // The unit's own values, which the file's replace.
  std::vector<std::pair<std::string, std::string>> values = {
      {"QUILMARO_DB", QUILMARO_DB_DIR "/" + site + ".db"},
      {"QUILMARO_STATUS_DIR", "/run/quilmaro-status-" + site},
      {"QUILMARO_SLOW_REQUEST", "1000"},
  };
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::string import = "quilmaro-import@" + site + ".service";
  if (fd < 0) {
    if (errno != ENOENT)
      return {{}, "cannot read " + path + ": " + std::strerror(errno) + " (systemd reads it as root)"};
    reading.verdicts.push_back(
        {false, "site",
         site + ": no " + path + ": the pool serves with its unit's values alone, and " + import +
             " does not start",
         true});
  } else {
    std::string bytes;
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) bytes.append(buffer, n);
    close(fd);
    EnvironmentFile file = ParseEnvironmentFile(bytes);
    if (!file.refused.empty()) {
      reading.verdicts.push_back({false, "site",
                                  path + ":" + file.refused + ": systemd reads none of the file; "
                                  "the pool serves with its unit's values alone, and " + import +
                                      " does not start"});
    } else {
      for (const EnvironmentAssignment& a : file.assignments) {
        bool replaced = false;
        for (auto& [name, value] : values)
          if (name == a.name) value = a.value, replaced = true;
        if (!replaced) values.emplace_back(a.name, a.value);
      }
      reading.verdicts.push_back({true, "site",
                                  site + ": " + std::to_string(file.assignments.size()) +
                                      " values from " + path + " over its unit's, its templates in " +
                                      target.folder});
    }
    for (const std::string& why : file.ignored)
      reading.verdicts.push_back(
          {false, "site", path + ":" + why + ": systemd passes over the line", true});
  }
  for (auto& [name, value] : values) {
    // Under another root, the site's files are there too.
    if (name == "QUILMARO_DB" && value.starts_with("/")) value = root + value;
    setenv(name.c_str(), value.c_str(), 1);
  }
  return reading;
}
