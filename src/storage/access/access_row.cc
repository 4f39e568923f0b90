#include "storage/access/access_row.h"

#include "platform/process.h"
#include "storage/access/access_reader_module.h"

namespace {

// Jet 3 and Jet 4 files say "Standard Jet DB", ACE files "Standard ACE DB",
// after a four-byte page signature.
bool RecognisesAccess(std::string_view, const DatabaseFile& file) {
  return file.head.size() >= 19 && (file.head.compare(4, 15, "Standard Jet DB") == 0 ||
                                    file.head.compare(4, 15, "Standard ACE DB") == 0);
}

void AllowAccess(const std::string& path, SandboxAllowance& allowance) {
  AddFoldersOf(path, allowance);
  // The module, the shared libraries that it and glibc's iconv load, and
  // the reading half's standard descriptors.
  allowance.read.push_back(ProgramFolder() + "/" + kAccessModuleName);
  allowance.read.insert(allowance.read.end(), {"/etc/ld.so.cache", "/dev/urandom"});
  allowance.read_beneath = {"/lib", "/lib64", "/usr/lib", "/usr/lib64"};
  allowance.read_write = {"/dev/null"};
}

}  // namespace

const Backend kAccessRow = {
    .name = "Access",
    .described = "an Access file",
    .read_what = "Access files",
    .recognises = RecognisesAccess,
    .names_file = true,
    .needs_companion = true,
    .imported = false,
    .allow = AllowAccess,
    .dialect = {},  // SQLite's: the file is read into a SQLite copy
    .open = OpenAccessBackend,
    .check = CheckAccessBackend,
    .import_from = ImportAccessSource,
    .import_into = nullptr,
    .library_version = nullptr,
    .use_arena = nullptr,
};
