# The SQLite engine, which every program reads with; the schema text
# embedded from schema/sqlite.sql.
file(READ ${PROJECT_SOURCE_DIR}/schema/sqlite.sql QUILMARO_SCHEMA_TEXT)
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/schema_text.cc.in
  "extern const char kStudentHoursSchemaText[];\nconst char kStudentHoursSchemaText[] = R\"SCHEMA(@QUILMARO_SCHEMA_TEXT@)SCHEMA\";\n")
configure_file(${CMAKE_CURRENT_BINARY_DIR}/schema_text.cc.in ${CMAKE_CURRENT_BINARY_DIR}/schema_text.cc @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/schema/sqlite.sql)

list(APPEND QUILMARO_ENGINE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/collation.cc
  ${CMAKE_CURRENT_LIST_DIR}/sqlite_engine.cc
  ${CMAKE_CURRENT_LIST_DIR}/sqlite_memory.cc
  ${CMAKE_CURRENT_LIST_DIR}/sqlite_row.cc
  ${CMAKE_CURRENT_LIST_DIR}/sqlite_schema.cc
  ${CMAKE_CURRENT_LIST_DIR}/sqlite_version.cc
  ${CMAKE_CURRENT_BINARY_DIR}/schema_text.cc)
list(APPEND QUILMARO_ENGINE_CHECK_SOURCES ${CMAKE_CURRENT_LIST_DIR}/sqlite_check.cc)
list(APPEND QUILMARO_ENGINE_IMPORT_SOURCES ${CMAKE_CURRENT_LIST_DIR}/sqlite_import.cc)
