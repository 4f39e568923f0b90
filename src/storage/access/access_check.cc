// quilmaro-check's look at an Access file: the module beside the program
// loads, and reads the file into a SQLite copy in memory as the program's
// engine does.
#include <dlfcn.h>
#include <sqlite3.h>

#include <cstdlib>
#include <memory>

#include "platform/failure.h"
#include "storage/access/access_reader_module.h"
#include "storage/access/access_row.h"
#include "storage/sqlite/sqlite_schema.h"
#include "storage/sqlite/collation.h"
#include "storage/sqlite/sqlite_check.h"

std::vector<StorageFinding> CheckAccessBackend(const std::string& path, const std::string& folder,
                                               StorageSample& sample) {
  std::string module = folder + "/" + kAccessModuleName;
  // The module calls the SQLite of the program that loads it: this one's.
  void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  auto entry = handle ? reinterpret_cast<AccessModuleEntry>(dlsym(handle, kAccessModuleEntry))
                      : nullptr;
  if (!entry) return {{false, "reader", std::string("cannot load the Access reader: ") + dlerror()}};
  std::vector<StorageFinding> findings = {{true, "reader", module + " loads"}};
  sqlite3* raw = nullptr;
  sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE, nullptr);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);
  RegisterGeneralCollation(db.get());
  try {
    CreateStudentHoursSchema(db.get());
  } catch (const Failure& failure) {
    findings.push_back({false, "database", failure.description()});
    return findings;
  }
  int32_t code = 0;
  char* description = nullptr;
  if (entry(path.c_str(), db.get(), &code, &description) != 0) {
    findings.push_back({false, "database",
                        path + ": " + std::to_string(code) + " " + (description ? description : "")});
    std::free(description);
    return findings;
  }
  findings.push_back({true, "database", path + " reads (Access)"});
  findings.push_back({true, "tables", "the seven tables with their columns"});
  sample.any_id = AnyStudentId(db.get());
  sample.rows = TotalRows(db.get());
  return findings;
}
