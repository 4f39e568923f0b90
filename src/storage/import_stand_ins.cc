// The Access source and the PostgreSQL target of every program but
// quilmaro-import: reading an Access file in the process links libmdb, and
// writing to PostgreSQL links libpq, which only the importer does. The
// programs that serve pages read Access files through their module and
// PostgreSQL through the libpq they load, and never import.
#include <string>

#include "platform/failure.h"
#include "storage/backends.h"

namespace {

[[noreturn]] void NotTheImporter() {
  throw Failure(kNotConfiguredCode, "Importing is quilmaro-import's.");
}

}  // namespace

void ImportAccessSource(const std::string&, ImportCopy&, const ImportProgress&) {
  NotTheImporter();
}

std::string ImportIntoPostgres(ImportCopy&, const std::string&, const ImportHooks&) {
  NotTheImporter();
}
