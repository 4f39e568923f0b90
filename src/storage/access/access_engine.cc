// The Access backend of the engine: the file is copied whole into an
// in-memory SQLite database, where the statements run unchanged (libmdb
// runs no joins), through quilmaro-access.so, loaded from the program's own
// folder on first use, so that the program itself links neither libmdb nor
// GLib.
#include <dlfcn.h>
#include <sqlite3.h>

#include <cstdlib>
#include <memory>

#include "storage/sqlite/sqlite_schema.h"
#include "platform/codepage.h"
#include "storage/sqlite/collation.h"
#include "platform/failure.h"
#include "platform/process.h"
#include "storage/access/access_reader_module.h"
#include "storage/access/access_row.h"
#include "storage/sqlite/sqlite_engine.h"

namespace {

AccessModuleEntry Entry() {
  static AccessModuleEntry entry = nullptr;  // the module stays loaded
  if (entry) return entry;
  std::string path = ProgramFolder() + "/" + kAccessModuleName;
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

// As LoadAccessDatabase, through the module; the description of a failure
// in the program's code page.
void LoadThroughModule(const std::string& path, sqlite3* db) {
  int32_t code = 0;
  char* description = nullptr;
  if (Entry()(path.c_str(), db, &code, &description) == 0) return;
  std::unique_ptr<char, decltype(&std::free)> owned(description, &std::free);
  throw Failure(code, Cp1252FromUtf8(description ? description : ""));
}

}  // namespace

// Read-only once loaded.
std::unique_ptr<KeptDatabase> OpenAccessBackend(const std::string& path, ProcessLife life) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    sqlite3_close_v2(db);
    throw Failure(kOutOfMemoryCode, "Out of memory");
  }
  try {
    RegisterGeneralCollation(db);
    // Sorts that outgrow the cache stay in memory: the sandbox creates no file.
    sqlite3_exec(db, "PRAGMA temp_store = MEMORY", nullptr, nullptr, nullptr);
    CreateStudentHoursSchema(db);
    LoadThroughModule(path, db);
    sqlite3_exec(db, "PRAGMA query_only = 1", nullptr, nullptr, nullptr);
  } catch (...) {
    sqlite3_close_v2(db);
    throw;
  }
  return NewKeptSqliteDatabase(db, path, life);
}
