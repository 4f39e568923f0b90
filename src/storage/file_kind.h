// The kind of a database file, told by its first bytes rather than its name.
#pragma once

#include <string>
#include <string_view>

// kNotRegular: a FIFO, a device, a folder, which is never read as a database.
enum class FileKind { kMissing, kNotRegular, kSqlite, kAccess, kOther };

// Opens and reads the file each time: the entry point asks once
// (BackendFor) and passes the answer on.
FileKind DatabaseFileKind(const std::string& path);

// A database setting that names a PostgreSQL server rather than a file.
bool IsPostgresUri(std::string_view setting);
