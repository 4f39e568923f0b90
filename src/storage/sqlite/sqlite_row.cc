#include "storage/sqlite/sqlite_row.h"

#include "storage/sqlite/sqlite_memory.h"

bool IsSqliteFile(const DatabaseFile& file) {
  return file.head.size() >= 16 && file.head.compare(0, 16, std::string("SQLite format 3\0", 16)) == 0;
}

namespace {

bool RecognisesSqlite(std::string_view, const DatabaseFile& file) { return IsSqliteFile(file); }

void AllowSqlite(const std::string& path, SandboxAllowance& allowance) {
  AddFoldersOf(path, allowance);
}

}  // namespace

// The default row, for a setting that no row recognises (its open says what
// is wrong with a missing file, or one that is no database). The importer
// reads a SQL script through it too.
const Backend kSqliteRow = {
    .name = "SQLite",
    .described = "a SQLite database",
    .read_what = "SQLite databases",
    .recognises = RecognisesSqlite,
    .names_file = true,
    .needs_companion = false,
    .imported = true,
    .allow = AllowSqlite,
    .dialect = {},
    .open = OpenSqliteBackend,
    .check = CheckSqliteBackend,
    .import_from = ImportSqliteSource,
    .import_into = ImportIntoSqlite,
    .library_version = SqliteLibraryVersion,
    .use_arena = UseArenaForSqlite,
};
