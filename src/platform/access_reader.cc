#include "platform/access_reader.h"

#include "platform/failure.h"

void LoadAccessDatabase(const std::string& path, sqlite3*, const TableProgress&) {
  throw Failure(3343, "Reading Access files is not available in this build: " + path);
}
