// The program's way to the Access reader: quilmaro-access.so, loaded from
// the program's own directory on first use, so that the program itself links
// neither libmdb nor GLib.
#pragma once

#include <string>

struct sqlite3;

// As LoadAccessDatabase, through the module; the description of a failure
// is in the program's code page. A failure when the module is missing.
void LoadAccessDatabaseFromModule(const std::string& path, sqlite3* db);
