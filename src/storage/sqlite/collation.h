// The order in which the institution's Access database sorts text ("General"
// sort order): letters without regard to case or accents first, accents
// breaking ties, then case. "asilo" and "Ángeles" come before "Banco".
#pragma once

#include <string_view>

struct sqlite3;

inline constexpr const char* kGeneralCollation = "access_general";

// Compares two UTF-8 texts: negative, zero or positive.
int CompareGeneral(std::string_view a, std::string_view b);

// Registers the collation on a connection; schemas name it on the institution
// name columns so that ORDER BY on them sorts as Access does.
int RegisterGeneralCollation(sqlite3* db);
