# The PostgreSQL engine loads libpq.so.5 itself on first use (linking it
# would load some twenty libraries into every request): only its header for
# the open. The importer links it, with the schema text embedded from
# schema/postgres.sql.
pkg_check_modules(LIBPQ REQUIRED IMPORTED_TARGET libpq)
file(READ ${PROJECT_SOURCE_DIR}/schema/postgres.sql QUILMARO_PG_SCHEMA_TEXT)
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/postgres_schema_text.cc.in
  "extern const char kPostgresSchemaText[];\nconst char kPostgresSchemaText[] = R\"SCHEMA(@QUILMARO_PG_SCHEMA_TEXT@)SCHEMA\";\n")
configure_file(${CMAKE_CURRENT_BINARY_DIR}/postgres_schema_text.cc.in
  ${CMAKE_CURRENT_BINARY_DIR}/postgres_schema_text.cc @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/schema/postgres.sql)

list(APPEND QUILMARO_ENGINE_SOURCES ${CMAKE_CURRENT_LIST_DIR}/postgres_row.cc)
list(APPEND QUILMARO_ENGINE_LOADED_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/libpq_library.cc
  ${CMAKE_CURRENT_LIST_DIR}/postgres_connect.cc
  ${CMAKE_CURRENT_LIST_DIR}/postgres_engine.cc
  ${CMAKE_CURRENT_LIST_DIR}/postgres_pipeline.cc
  ${CMAKE_CURRENT_LIST_DIR}/postgres_row_set.cc
  ${CMAKE_CURRENT_LIST_DIR}/postgres_secrets.cc)
list(APPEND QUILMARO_ENGINE_LOADED_INCLUDES ${LIBPQ_INCLUDE_DIRS})
list(APPEND QUILMARO_ENGINE_CHECK_SOURCES ${CMAKE_CURRENT_LIST_DIR}/postgres_check.cc)
list(APPEND QUILMARO_ENGINE_IMPORT_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/postgres_target.cc
  ${CMAKE_CURRENT_BINARY_DIR}/postgres_schema_text.cc)
list(APPEND QUILMARO_ENGINE_IMPORT_LIBS PkgConfig::LIBPQ)
