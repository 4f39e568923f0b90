// The kind of a database file, told by its first bytes rather than its name.
#pragma once

#include <string>
#include <string_view>

// kNotRegular: a FIFO, a device, a folder, which is never read as a database.
enum class FileKind { kMissing, kNotRegular, kSqlite, kAccess, kOther };

FileKind DatabaseFileKind(const std::string& path);

// A database setting that names a PostgreSQL server rather than a file.
bool IsPostgresUri(std::string_view setting);

// True when the setting needs a reader that the program loads at run time
// (an Access file, a PostgreSQL server) rather than its own SQLite.
bool NeedsLoadedReader(const std::string& setting);
