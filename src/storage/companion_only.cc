// The Access and PostgreSQL opens of quilmaro.exe, which is linked whole and
// reads SQLite alone: it hands Access files and PostgreSQL servers to
// quilmaro-full.exe before it starts, so these are reached only when that
// companion is missing.
#include <string>

#include "platform/failure.h"
#include "storage/backends.h"

namespace {

[[noreturn]] void CompanionMissing(const char* what) {
  throw Failure(kNotConfiguredCode,
                std::string("Reading ") + what + " needs quilmaro-full.exe beside the program.");
}

}  // namespace

std::unique_ptr<KeptDatabase> OpenAccessBackend(const std::string&, ProcessLife) {
  CompanionMissing("Access files");
}

std::unique_ptr<KeptDatabase> OpenPostgresBackend(const std::string&, ProcessLife) {
  CompanionMissing("a PostgreSQL database");
}
