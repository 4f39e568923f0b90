#include "storage/postgres/postgres_row.h"

#include "storage/postgres/postgres_engine.h"

namespace {

// A libpq connection URI names a server instead of a file.
bool RecognisesPostgres(std::string_view setting, const DatabaseFile&) {
  return setting.starts_with("postgresql://") || setting.starts_with("postgres://");
}

// PostgreSQL's client reads its configuration from many places (name
// service, TLS, password and service files): it keeps every read and TCP,
// and loses only writes and execution.
void AllowPostgres(const std::string&, SandboxAllowance& allowance) {
  allowance.read_beneath = {"/"};
  allowance.read_write = {"/dev/null"};
  allowance.network = true;
}

}  // namespace

const Backend kPostgresRow = {
    .name = "PostgreSQL",
    .described = "a PostgreSQL database",
    .read_what = "a PostgreSQL database",
    .recognises = RecognisesPostgres,
    .names_file = false,
    .needs_companion = true,
    .imported = true,
    .allow = AllowPostgres,
    .dialect = kPostgresDialect,
    .open = OpenPostgresBackend,
    .check = CheckPostgresBackend,
    .import_from = nullptr,
    .import_into = ImportIntoPostgres,
    .library_version = nullptr,
    .use_arena = nullptr,
};
