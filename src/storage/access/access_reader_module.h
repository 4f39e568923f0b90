// Between the program and quilmaro-access.so, the module that reads Access
// files (see access_reader_module.cc): its file name and its one entry.
#pragma once

#include <cstdint>

struct sqlite3;

inline constexpr const char* kAccessModuleName = "quilmaro-access.so";
inline constexpr const char* kAccessModuleEntry = "quilmaro_access_load_v1";

// Loads the Access file at path into db as LoadAccessDatabase does: 0, or 1
// with the failure's code and a malloc'd UTF-8 description.
extern "C" {
typedef int (*AccessModuleEntry)(const char* path, sqlite3* db, int32_t* code,
                                 char** description);
}
