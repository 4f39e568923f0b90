// The backend table: one row per kind of database, the only place that
// tells which engine a setting names. Every program asks it: the entry point
// (which backend, whether the companion program serves it), the sandbox
// (what it must allow), the engine (how it opens), quilmaro-check (how to
// check it) and quilmaro-import (whether it can be a source or a target).
// A new engine is its folder under storage/ and one row in backends.cc.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sandbox.h"
#include "storage/database.h"
#include "storage/file_kind.h"
#include "storage/import.h"

// One line of quilmaro-check about the database.
struct StorageFinding {
  bool holds;
  std::string what;    // "database", "tables", "collation", "reader"
  std::string detail;  // one line
  bool warning = false;  // fails, but the pages are still served
};

// What a check could tell of the database's contents; empty or -1 where not.
struct StorageSample {
  std::string any_id;  // a student ID it holds, with a name where there is one
  long long rows = -1;  // in the seven tables
};

struct Backend {
  const char* name;
  const char* described;  // as a message names one: "an Access file"
  // Whether the setting names a database of this kind: by its text (a
  // postgresql:// URI) or by the first bytes of the file it names.
  bool (*recognises)(std::string_view setting, FileKind kind);
  // Whether the setting names a file (false: a server).
  bool names_file;
  // Whether quilmaro.exe, which reads SQLite alone, hands such a request to
  // quilmaro-full.exe, which loads the readers it needs.
  bool needs_companion;
  // Adds to the request's sandbox what reading this database needs.
  void (*allow)(const std::string& setting, SandboxAllowance& allowance);
  // The words in which the statements are written for it.
  SqlDialect dialect;
  // Opens the database for the engine to keep; a failure when it cannot.
  std::unique_ptr<KeptDatabase> (*open)(const std::string& setting, ProcessLife life);
  // quilmaro-check: opens it as the program would, from the program's
  // folder (where its modules lie), and says what it found; sets what it
  // can of sample.
  std::vector<StorageFinding> (*check)(const std::string& setting,
                                       const std::string& program_folder, StorageSample& sample);
  // quilmaro-import: copies such a source's seven tables into copy, naming
  // the first table or column it lacks; null when it cannot be a source.
  void (*import_from)(const std::string& setting, ImportCopy& copy,
                      const ImportProgress& progress);
  // quilmaro-import: replaces the target's seven tables with the copy's, at
  // once for its readers, and returns where it wrote; null when it cannot
  // be a target.
  std::string (*import_into)(ImportCopy& copy, const std::string& target,
                             const ImportHooks& hooks);
  // The version of the library it reads with, where it has one to tell.
  const char* (*library_version)();
};

// Every row, the default first.
std::span<const Backend> Backends();

// The row that recognises the setting, or null.
const Backend* RecognisedBackend(const std::string& setting);

// The backend of a setting, told once by the entry point: the first row that
// recognises it, or SQLite's (whose open says what is wrong with a missing
// file, or one that is no database).
const Backend& BackendFor(const std::string& setting);

// quilmaro-check's look at the database: what is wrong with a setting that
// no row recognises, whether the companion that reads it is beside the
// program, and then its row's check.
std::vector<StorageFinding> CheckStorage(const std::string& setting,
                                         const std::string& program_folder,
                                         StorageSample& sample);

// The engine of a process: it keeps one database per setting until it is
// destroyed. The setting that the entry point classified is taken with its
// backend; any other is classified at each page.
std::unique_ptr<DbEngine> NewEngine(const std::string& setting, const Backend& backend,
                                    ProcessLife life);
std::unique_ptr<DbEngine> NewEngine(ProcessLife life = ProcessLife::kOneRequest);

// Gives the engines the memory they keep for the process (SQLite's arena).
// To be called once, before any database is opened.
void UseStorageArena();

// Each backend's operations, defined in its folder. quilmaro.exe links
// storage/companion_only.cc in place of the Access and PostgreSQL opens;
// every program but quilmaro-check links storage/check_stand_ins.cc in place
// of the checks, and every program but quilmaro-import links
// storage/import_stand_ins.cc in place of the import operations.
std::unique_ptr<KeptDatabase> OpenSqliteBackend(const std::string& path, ProcessLife life);
std::unique_ptr<KeptDatabase> OpenAccessBackend(const std::string& path, ProcessLife life);
std::unique_ptr<KeptDatabase> OpenPostgresBackend(const std::string& uri, ProcessLife life);
std::vector<StorageFinding> CheckSqliteBackend(const std::string& path, const std::string& folder,
                                               StorageSample& sample);
std::vector<StorageFinding> CheckAccessBackend(const std::string& path, const std::string& folder,
                                               StorageSample& sample);
std::vector<StorageFinding> CheckPostgresBackend(const std::string& uri,
                                                 const std::string& folder,
                                                 StorageSample& sample);
void ImportSqliteSource(const std::string& source, ImportCopy& copy,
                        const ImportProgress& progress);
void ImportAccessSource(const std::string& source, ImportCopy& copy,
                        const ImportProgress& progress);
std::string ImportIntoSqlite(ImportCopy& copy, const std::string& path, const ImportHooks& hooks);
std::string ImportIntoPostgres(ImportCopy& copy, const std::string& uri,
                               const ImportHooks& hooks);
const char* SqliteLibraryVersion();
