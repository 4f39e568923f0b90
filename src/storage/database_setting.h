// What the backend table tells the settings of QUILMARO_DB: the one header
// of storage that the gateway may include, so that the settings take what
// the table serves and keep no list of their own.
#pragma once

#include <string_view>

// Whether the setting names a database server rather than a file: a row of
// the table that names no file recognises it (a PostgreSQL URI).
bool NamesDatabaseServer(std::string_view setting);
