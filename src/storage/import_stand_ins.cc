// The import operations of every program but quilmaro-import, which alone
// imports: reading an Access file in the process links libmdb, writing to
// PostgreSQL links libpq, and the programs that serve pages stay lean
// without the rest. Reached only by a program that imports by mistake.
#include <string>

#include "platform/failure.h"
#include "storage/backends.h"

namespace {

[[noreturn]] void NotTheImporter() {
  throw Failure(kNotConfiguredCode, "Importing is quilmaro-import's.");
}

}  // namespace

void ImportSqliteSource(const std::string&, ImportCopy&, const ImportProgress&) {
  NotTheImporter();
}

void ImportAccessSource(const std::string&, ImportCopy&, const ImportProgress&) {
  NotTheImporter();
}

std::string ImportIntoSqlite(ImportCopy&, const std::string&, const ImportHooks&) {
  NotTheImporter();
}

std::string ImportIntoPostgres(ImportCopy&, const std::string&, const ImportHooks&) {
  NotTheImporter();
}
