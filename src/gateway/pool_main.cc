// quilmaro-pool: the status of the FastCGI pool, from the records its
// processes keep (pool_status.h).
//   quilmaro-pool [FOLDER]
// FOLDER: the processes' QUILMARO_STATUS_DIR; without it, that variable of
// this command's environment, else /run/quilmaro-status (the packaged unit's).
// Either is taken by the settings' rule (deployment_settings.h): an absolute
// path. Exit status: 0 after the view (also of no process), 1 when the
// folder cannot be read, 2 on a wrong use or a bad folder.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/deployment_settings.h"
#include "gateway/pool_status.h"
#include "gateway/request.h"

namespace {

int64_t ModifiedAt(const std::string& database) {
  struct stat st;
  if (database.empty() || database[0] != '/' || stat(database.c_str(), &st) != 0) return -1;
  return st.st_mtime;
}

// The folder given on the command line, as the setting would be.
class Argument : public RequestVariables {
 public:
  explicit Argument(const char* folder) : folder_(folder) {}
  std::optional<std::string_view> Find(const char* name) const override {
    if (std::string_view(name) == "QUILMARO_STATUS_DIR") return folder_;
    return std::nullopt;
  }

 private:
  std::string_view folder_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2) {
    std::fprintf(stderr, "usage: quilmaro-pool [FOLDER]  (FOLDER: an absolute path)\n");
    return 2;
  }
  DeploymentSettings settings;
  ProcessVariables environment;
  std::optional<Argument> argument;
  if (argc == 2) argument.emplace(argv[1]);
  const RequestVariables& from = argument ? static_cast<const RequestVariables&>(*argument)
                                          : environment;
  std::string fault = ReadDeploymentSetting(from, "QUILMARO_STATUS_DIR", settings);
  if (!fault.empty() || (argument && settings.status_dir.empty())) {
    std::fprintf(stderr, "quilmaro-pool: %s\n",
                 fault.empty() ? "the folder is empty, not an absolute path." : fault.c_str());
    return 2;
  }
  std::string dir = settings.status_dir.empty() ? "/run/quilmaro-status" : settings.status_dir;
  std::vector<ProcessStatus> processes;
  std::string error;
  if (!ReadPoolStatus(dir, processes, error)) {
    std::fprintf(stderr, "quilmaro-pool: %s\n", ShownField(error).c_str());
    return 1;
  }
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  std::string text =
      FormatPoolStatus(processes, int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000, ModifiedAt);
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}
