// quilmaro-check's look at a PostgreSQL database: that libpq loads, as the
// program loads it; the POST that the check makes next reads the tables.
#include <dlfcn.h>

#include "storage/postgres/postgres_row.h"

std::vector<StorageFinding> CheckPostgresBackend(const std::string&, const std::string&,
                                                 StorageSample&) {
  void* libpq = dlopen("libpq.so.5", RTLD_NOW | RTLD_LOCAL);
  if (!libpq) return {{false, "reader", std::string("cannot load libpq: ") + dlerror()}};
  return {{true, "reader", "libpq.so.5 loads; the POST below reads the tables"}};
}
