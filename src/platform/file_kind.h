// The kind of a database file, told by its first bytes rather than its name.
#pragma once

#include <string>

enum class FileKind { kMissing, kSqlite, kAccess, kOther };

FileKind DatabaseFileKind(const std::string& path);
