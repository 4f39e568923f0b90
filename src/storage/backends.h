// The backend table: one row per kind of database, consulted by the entry
// point (which backend, whether the companion program serves it), the
// sandbox (what it must allow) and the engine (how it opens). A new engine
// is its folder under storage/ and one row in backends.cc.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/sandbox.h"
#include "storage/database.h"
#include "storage/file_kind.h"

struct Backend {
  const char* name;
  // Whether the setting names a database of this kind: by its text (a
  // postgresql:// URI) or by the first bytes of the file it names.
  bool (*recognises)(std::string_view setting, FileKind kind);
  // Whether quilmaro.exe, which reads SQLite alone, hands such a request to
  // quilmaro-full.exe, which loads the readers it needs.
  bool needs_companion;
  // Adds to the request's sandbox what reading this database needs.
  void (*allow)(const std::string& setting, SandboxAllowance& allowance);
  // Opens the database for the engine to keep; a failure when it cannot.
  std::unique_ptr<Connection> (*open)(const std::string& setting);
};

// The backend of a setting, told once by the entry point: the first row that
// recognises it, or SQLite's (whose open says what is wrong with a missing
// file, or one that is no database).
const Backend& BackendFor(const std::string& setting);

// The engine of a process: it keeps one connection per setting until it is
// destroyed. The setting that the entry point classified is taken with its
// backend; any other is classified on its first use.
std::unique_ptr<DbEngine> NewEngine(const std::string& setting, const Backend& backend);
std::unique_ptr<DbEngine> NewEngine();

// Each backend's open, defined in its folder. quilmaro.exe links
// storage/companion_only.cc in place of the Access and PostgreSQL ones.
std::unique_ptr<Connection> OpenSqliteBackend(const std::string& path);
std::unique_ptr<Connection> OpenAccessBackend(const std::string& path);
std::unique_ptr<Connection> OpenPostgresBackend(const std::string& uri);
