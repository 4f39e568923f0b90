#include "platform/access_reader_loader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "platform/access_reader_module.h"
#include "platform/codepage.h"
#include "platform/failure.h"
#include "platform/process.h"

namespace {

// The module beside the running program.
std::string ModulePath() { return ProgramFolder() + "/" + kAccessModuleName; }

AccessModuleEntry Entry() {
  static AccessModuleEntry entry = nullptr;  // the module stays loaded
  if (entry) return entry;
  std::string path = ModulePath();
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  const char* error = module ? nullptr : dlerror();
  if (module) {
    entry = reinterpret_cast<AccessModuleEntry>(dlsym(module, kAccessModuleEntry));
    if (!entry) error = dlerror();
  }
  if (!entry)
    throw Failure(kNotConfiguredCode,
                  Cp1252FromUtf8(std::string("Reading Access files needs ") + kAccessModuleName +
                                 " beside the program: " + (error ? error : path)));
  return entry;
}

}  // namespace

void LoadAccessDatabaseFromModule(const std::string& path, sqlite3* db) {
  int32_t code = 0;
  char* description = nullptr;
  if (Entry()(path.c_str(), db, &code, &description) == 0) return;
  std::unique_ptr<char, decltype(&std::free)> owned(description, &std::free);
  throw Failure(code, Cp1252FromUtf8(description ? description : ""));
}
