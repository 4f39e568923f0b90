// quilmaro-import's Access source: the reader linked into the importer
// (no module, no reading process) fills the SQLite working copy.
#include "storage/access/access_reader.h"
#include "storage/access/access_row.h"
#include "storage/sqlite/sqlite_import.h"

void ImportAccessSource(const std::string& source, ImportCopy& copy,
                        const ImportProgress& progress) {
  LoadAccessDatabase(source, ImportCopyHandle(copy), progress);
}
