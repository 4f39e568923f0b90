# The Access reader links libmdb and GLib, whose start-up would cost every
# request; the program loads it as a module (quilmaro-access.so, beside
# quilmaro.exe) only when its database is an Access file. The importer links
# it directly.
pkg_check_modules(LIBMDB REQUIRED IMPORTED_TARGET libmdb)
add_library(quilmaro_access_reader STATIC
  ${CMAKE_CURRENT_LIST_DIR}/access_reader.cc
  ${CMAKE_CURRENT_LIST_DIR}/access_reader_dump.cc
)
target_include_directories(quilmaro_access_reader PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
# The reader calls the SQLite of whatever links or loads it: the importer
# links it, and the module binds to the SQLite that quilmaro-full.exe and
# quilmaro-check export.
target_link_libraries(quilmaro_access_reader PUBLIC PkgConfig::LIBMDB)
target_include_directories(quilmaro_access_reader PUBLIC
  $<TARGET_PROPERTY:quilmaro_sqlite,INTERFACE_INCLUDE_DIRECTORIES>)
set_target_properties(quilmaro_access_reader PROPERTIES
  POSITION_INDEPENDENT_CODE ON CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)

add_library(quilmaro-access MODULE
  ${CMAKE_CURRENT_LIST_DIR}/access_reader_module.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/storage/schema.cc
)
# Its SQLite symbols stay undefined here: they are the loading program's.
target_link_libraries(quilmaro-access PRIVATE quilmaro_access_reader)
set_target_properties(quilmaro-access PROPERTIES
  PREFIX "" SUFFIX ".so" LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}
  CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)

list(APPEND QUILMARO_ENGINE_SOURCES ${CMAKE_CURRENT_LIST_DIR}/access_row.cc)
list(APPEND QUILMARO_ENGINE_LOADED_SOURCES ${CMAKE_CURRENT_LIST_DIR}/access_engine.cc)
list(APPEND QUILMARO_ENGINE_CHECK_SOURCES ${CMAKE_CURRENT_LIST_DIR}/access_check.cc)
list(APPEND QUILMARO_ENGINE_IMPORT_SOURCES ${CMAKE_CURRENT_LIST_DIR}/access_import.cc)
list(APPEND QUILMARO_ENGINE_IMPORT_LIBS quilmaro_access_reader)
# The programs that load the module export their SQLite to it, and are
# built with it.
list(APPEND QUILMARO_ENGINE_LOADER_LINK_OPTIONS "-Wl,--export-dynamic-symbol=sqlite3_*")
list(APPEND QUILMARO_ENGINE_PROGRAM_DEPENDS quilmaro-access)
