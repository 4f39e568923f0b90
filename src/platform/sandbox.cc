#include "platform/sandbox.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>


namespace {

// Rights and scopes of Landlock ABIs newer than the system headers.
constexpr uint64_t kFsTruncate = 1ULL << 14;                // ABI 3
constexpr uint64_t kFsIoctlDev = 1ULL << 15;                // ABI 5
constexpr uint64_t kNetBindTcp = 1ULL << 0;                 // ABI 4
constexpr uint64_t kNetConnectTcp = 1ULL << 1;              // ABI 4
constexpr uint64_t kScopeAbstractUnixSocket = 1ULL << 0;    // ABI 6
constexpr uint64_t kScopeSignal = 1ULL << 1;                // ABI 6

// The ruleset attribute as ABI 6 defines it; an older kernel is given the
// part it knows.
struct RulesetAttr {
  uint64_t handled_access_fs;
  uint64_t handled_access_net;
  uint64_t scoped;
};

// Every file system right of the ABI: whatever a rule does not allow is
// denied.
uint64_t HandledFsRights(int abi) {
  uint64_t rights = (LANDLOCK_ACCESS_FS_MAKE_SYM << 1) - 1;  // ABI 1
  if (abi >= 2) rights |= LANDLOCK_ACCESS_FS_REFER;
  if (abi >= 3) rights |= kFsTruncate;
  if (abi >= 5) rights |= kFsIoctlDev;
  return rights;
}

// The rights that a rule on a file (rather than a folder) may carry.
constexpr uint64_t kFileRights = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE |
                                 LANDLOCK_ACCESS_FS_READ_FILE | kFsTruncate | kFsIoctlDev;

// Allows rights on the file or folder now at path (for a folder, on all
// beneath it), keeping those that fit what it is.
void Allow(int ruleset, const std::string& path, uint64_t file_rights, uint64_t folder_rights,
           uint64_t handled) {
  int fd = open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st;
  if (fstat(fd, &st) == 0) {
    uint64_t rights = (S_ISDIR(st.st_mode) ? folder_rights : file_rights & kFileRights) & handled;
    landlock_path_beneath_attr rule = {rights, fd};
    if (rights != 0) syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0);
  }
  close(fd);
}

std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The files of folder (the file at path alone where the folder is the root).
void AddFolder(const std::string& folder, const std::string& path, SandboxAllowance& allowance) {
  if (folder == "/") {
    allowance.read.push_back(path);
    return;
  }
  for (const std::string& known : allowance.read_within)
    if (known == folder) return;
  allowance.read_within.push_back(folder);
}

}  // namespace

// The kernel's own reading of the path: three calls, where realpath(3)
// makes one per component.
void AddFoldersOf(const std::string& path, SandboxAllowance& allowance) {
  int fd = open(path.c_str(), O_PATH | O_CLOEXEC);
  struct stat st;
  if (fd >= 0 && fstat(fd, &st) == 0 && !S_ISREG(st.st_mode)) {
    close(fd);
    return;
  }
  AddFolder(FolderOf(path), path, allowance);
  if (fd < 0) return;  // not there yet: its folder, for a file renamed into it
  char resolved[4096];
  ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), resolved, sizeof resolved);
  close(fd);
  if (n > 0 && n < static_cast<ssize_t>(sizeof resolved) && resolved[0] == '/') {
    std::string target(resolved, static_cast<size_t>(n));
    if (FolderOf(target) != FolderOf(path)) AddFolder(FolderOf(target), target, allowance);
  }
}

SandboxAllowance RequestAllowance(const std::vector<std::string>& templates,
                                  const std::string& database_setting,
                                  DatabaseAllowance database_needs) {
  SandboxAllowance allowance;
  for (const std::string& path : templates) AddFoldersOf(path, allowance);
  database_needs(database_setting, allowance);
#if defined(__SANITIZE_ADDRESS__)
  // LeakSanitizer reads the process's memory map when the process ends.
  allowance.read_beneath.push_back("/proc/self");
#endif
  return allowance;
}

int EnterSandbox(const SandboxAllowance& allowance) {
  prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
  long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  if (abi <= 0) return 0;
  RulesetAttr attr = {};
  attr.handled_access_fs = HandledFsRights(static_cast<int>(abi));
  if (abi >= 4 && !allowance.network) attr.handled_access_net = kNetBindTcp | kNetConnectTcp;
  if (abi >= 6) attr.scoped = kScopeAbstractUnixSocket | kScopeSignal;
  size_t size = abi >= 6 ? sizeof attr : abi >= 4 ? 2 * sizeof(uint64_t) : sizeof(uint64_t);
  int ruleset = static_cast<int>(syscall(SYS_landlock_create_ruleset, &attr, size, 0));
  if (ruleset < 0) return 0;
  uint64_t handled = attr.handled_access_fs;
  constexpr uint64_t kRead = LANDLOCK_ACCESS_FS_READ_FILE;
  constexpr uint64_t kList = LANDLOCK_ACCESS_FS_READ_DIR;
  for (const std::string& path : allowance.read) Allow(ruleset, path, kRead, kList, handled);
  for (const std::string& path : allowance.read_within) Allow(ruleset, path, 0, kRead, handled);
  for (const std::string& path : allowance.read_write)
    Allow(ruleset, path, kRead | LANDLOCK_ACCESS_FS_WRITE_FILE, 0, handled);
  for (const std::string& path : allowance.read_beneath)
    Allow(ruleset, path, kRead, kRead | kList, handled);
  constexpr uint64_t kWrite = kRead | LANDLOCK_ACCESS_FS_WRITE_FILE | kFsTruncate |
                              LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_REMOVE_FILE |
                              LANDLOCK_ACCESS_FS_REMOVE_DIR;
  for (const std::string& path : allowance.write_within) Allow(ruleset, path, 0, kWrite, handled);
  long rc = syscall(SYS_landlock_restrict_self, ruleset, 0);
  close(ruleset);
  return rc == 0 ? static_cast<int>(abi) : 0;
}
