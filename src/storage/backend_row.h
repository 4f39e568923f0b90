// A row of the backend table (storage/backends.h): what an engine tells of
// itself. Each engine's folder defines its row (<engine>_row.cc) and
// declares its operations (<engine>_row.h); the table lists the rows.
//
// An operation that only some programs use is declared weak: a program
// links it or not, and the row's pointer is null where it is not linked.
// quilmaro.exe, which reads SQLite alone, links no other engine's open;
// only quilmaro-check links the checks, only quilmaro-import the import
// operations. So the programs that serve pages carry neither.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sandbox.h"
#include "storage/database.h"
#include "storage/database_file.h"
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
  const char* read_what;  // as a message names what is read: "Access files"
  // Whether the setting names a database of this kind: by its text (a
  // server's URI) or by the first bytes of the file it names.
  bool (*recognises)(std::string_view setting, const DatabaseFile& file);
  // Whether the setting names a file (false: a server).
  bool names_file;
  // Whether quilmaro.exe, which reads SQLite alone, hands such a request to
  // quilmaro-full.exe, which loads the readers it needs.
  bool needs_companion;
  // Whether quilmaro-import writes such a database (never an Access file:
  // that is the office's, not the program's copy), so that its age tells
  // when the imports stopped.
  bool imported;
  // Adds to the request's sandbox what reading this database needs.
  void (*allow)(const std::string& setting, SandboxAllowance& allowance);
  // The words in which the statements are written for it.
  SqlDialect dialect;
  // Opens the database for the engine to keep; a failure when it cannot.
  // Null in quilmaro.exe for the engines its companion reads.
  std::unique_ptr<KeptDatabase> (*open)(const std::string& setting, ProcessLife life);
  // quilmaro-check: opens it as the program would, from the program's
  // folder (where its modules lie), and says what it found; sets what it
  // can of sample. Null but in quilmaro-check.
  std::vector<StorageFinding> (*check)(const std::string& setting,
                                       const std::string& program_folder, StorageSample& sample);
  // quilmaro-import: copies such a source's seven tables into copy, naming
  // the first table or column it lacks; null when it cannot be a source,
  // and but in quilmaro-import.
  void (*import_from)(const std::string& setting, ImportCopy& copy,
                      const ImportProgress& progress);
  // quilmaro-import: replaces the target's seven tables with the copy's, at
  // once for its readers, and returns where it wrote; null when it cannot
  // be a target, and but in quilmaro-import.
  std::string (*import_into)(ImportCopy& copy, const std::string& target,
                             const ImportHooks& hooks);
  // The version of the library it reads with, where it has one to tell.
  const char* (*library_version)();
  // Gives the engine the memory it keeps for the process, once, before any
  // database is opened; null when it keeps none of its own.
  void (*use_arena)();
};
