// quilmaro-pool: the status of the FastCGI pool, from the records its
// processes keep (pool_status.h).
//   quilmaro-pool [FOLDER]
// FOLDER: the processes' QUILMARO_STATUS_DIR; without it, that variable of
// this command's environment, else /run/quilmaro-status (the packaged unit's).
// Exit status: 0 after the view (also of no process), 1 when the folder
// cannot be read, 2 on a wrong use.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "gateway/pool_status.h"

namespace {

int64_t ModifiedAt(const std::string& database) {
  struct stat st;
  if (database.empty() || database[0] != '/' || stat(database.c_str(), &st) != 0) return -1;
  return st.st_mtime;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 || (argc == 2 && argv[1][0] != '/')) {
    std::fprintf(stderr, "usage: quilmaro-pool [FOLDER]  (FOLDER: an absolute path)\n");
    return 2;
  }
  const char* from_env = std::getenv("QUILMARO_STATUS_DIR");
  std::string dir = argc == 2                        ? argv[1]
                    : from_env && from_env[0] == '/' ? from_env
                                                     : "/run/quilmaro-status";
  std::vector<ProcessStatus> processes;
  std::string error;
  if (!ReadPoolStatus(dir, processes, error)) {
    std::fprintf(stderr, "quilmaro-pool: %s\n", error.c_str());
    return 1;
  }
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  std::string text =
      FormatPoolStatus(processes, int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000, ModifiedAt);
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}
