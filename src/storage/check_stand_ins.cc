// The checks of every program but quilmaro-check, which alone checks, so
// that the programs that serve pages carry none of their code. Reached only
// by a program that checks by mistake.
#include <string>

#include "platform/failure.h"
#include "storage/backends.h"

namespace {

[[noreturn]] void NotTheCheck() {
  throw Failure(kNotConfiguredCode, "Checking is quilmaro-check's.");
}

}  // namespace

std::vector<StorageFinding> CheckSqliteBackend(const std::string&, const std::string&,
                                               StorageSample&) {
  NotTheCheck();
}

std::vector<StorageFinding> CheckAccessBackend(const std::string&, const std::string&,
                                               StorageSample&) {
  NotTheCheck();
}

std::vector<StorageFinding> CheckPostgresBackend(const std::string&, const std::string&,
                                                 StorageSample&) {
  NotTheCheck();
}
