// The Access engine's row of the backend table and its operations
// (storage/backend_row.h tells which programs link which).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "storage/backend_row.h"

extern const Backend kAccessRow;

// quilmaro-full.exe: the file is copied whole into a SQLite database in
// memory, through the module beside the program.
[[gnu::weak]] std::unique_ptr<KeptDatabase> OpenAccessBackend(const std::string& path,
                                                              ProcessLife life);
[[gnu::weak]] std::vector<StorageFinding> CheckAccessBackend(const std::string& path,
                                                             const std::string& folder,
                                                             StorageSample& sample);
// As a source only: the importer never writes over an Access file, which is
// the office's, not the program's copy.
[[gnu::weak]] void ImportAccessSource(const std::string& source, ImportCopy& copy,
                                      const ImportProgress& progress);
