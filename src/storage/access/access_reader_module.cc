// The entry of quilmaro-access.so, the Access reader as a module that the
// program loads only when its database is an Access file: libmdb and GLib
// cost every other request nothing. A plain C function, so that nothing but
// plain values crosses between the program and the module.
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

#include "platform/failure.h"
#include "storage/access/access_reader.h"
#include "storage/access/access_reader_module.h"

extern "C" __attribute__((visibility("default"))) int quilmaro_access_load_v1(
    const char* path, sqlite3* db, int32_t* code, char** description) {
  auto fail = [&](int32_t c, const char* text) {
    *code = c;
    *description = strdup(text);
    return 1;
  };
  try {
    LoadAccessDatabase(path, db, [](const std::string&, long long) {});
    return 0;
  } catch (const Failure& failure) {
    return fail(failure.code(), failure.description().c_str());
  } catch (const std::bad_alloc&) {
    return fail(kOutOfMemoryCode, "Out of memory");
  } catch (...) {
    return fail(kAccessDamagedCode, "The Access reader failed unexpectedly.");
  }
}

static_assert(std::is_same_v<decltype(&quilmaro_access_load_v1), AccessModuleEntry>);
