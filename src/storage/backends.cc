#include "storage/backends.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "platform/process.h"
#include "storage/access/access_reader_module.h"
#include "storage/sqlite/sqlite_memory.h"

namespace {

bool IsSqliteFile(std::string_view, FileKind kind) { return kind == FileKind::kSqlite; }
bool IsAccessFile(std::string_view, FileKind kind) { return kind == FileKind::kAccess; }
bool IsPostgresSetting(std::string_view setting, FileKind) { return IsPostgresUri(setting); }

void AllowSqlite(const std::string& path, SandboxAllowance& allowance) {
  AddFoldersOf(path, allowance);
}

void AllowAccess(const std::string& path, SandboxAllowance& allowance) {
  AddFoldersOf(path, allowance);
  // The module, the shared libraries that it and glibc's iconv load, and
  // the reading half's standard descriptors.
  allowance.read.push_back(ProgramFolder() + "/" + kAccessModuleName);
  allowance.read.insert(allowance.read.end(), {"/etc/ld.so.cache", "/dev/urandom"});
  allowance.read_beneath = {"/lib", "/lib64", "/usr/lib", "/usr/lib64"};
  allowance.read_write = {"/dev/null"};
}

// PostgreSQL's client reads its configuration from many places (name
// service, TLS, password and service files): it keeps every read and TCP,
// and loses only writes and execution.
void AllowPostgres(const std::string&, SandboxAllowance& allowance) {
  allowance.read_beneath = {"/"};
  allowance.read_write = {"/dev/null"};
  allowance.network = true;
}

// The first row is the default, for a setting that no row recognises. The
// importer reads a SQL script through SQLite's row too, and never writes
// over an Access file: that is the office's, not the program's copy.
constexpr Backend kBackends[] = {
    {"SQLite", "a SQLite database", IsSqliteFile, true, false, AllowSqlite, OpenSqliteBackend, CheckSqliteBackend,
     ImportSqliteSource, ImportIntoSqlite, SqliteLibraryVersion},
    {"Access", "an Access file", IsAccessFile, true, true, AllowAccess, OpenAccessBackend, CheckAccessBackend,
     ImportAccessSource, nullptr, nullptr},
    {"PostgreSQL", "a PostgreSQL database", IsPostgresSetting, false, true, AllowPostgres, OpenPostgresBackend,
     CheckPostgresBackend, nullptr, ImportIntoPostgres, nullptr},
};

// The engine keeps one connection per setting for the process, as the three
// cycles of a report read the same database: a SQLite file opened once (its
// schema parsed once), an Access file loaded once into memory, a PostgreSQL
// connection kept between cycles. Each cycle still opens and closes its
// PageDatabase; closing leaves the engine's connection open.
class Storage : public DbEngine {
 public:
  Storage() = default;
  Storage(const std::string& setting, const Backend& backend)
      : known_setting_(setting), known_backend_(&backend) {}

  std::unique_ptr<PageDatabase> OpenDatabase(const std::string& setting) override {
    auto kept = connections_.find(setting);
    // A kept connection is checked once a request, when the request first
    // uses it: a request that reads no database (the form) asks nothing.
    if (kept != connections_.end() && in_request_ && !kept->second.begun) {
      if (kept->second.connection->Current()) {
        kept->second.connection->BeginRequest();
        kept->second.begun = true;
      } else {
        connections_.erase(kept);
        kept = connections_.end();
      }
    }
    if (kept == connections_.end()) {
      const Backend& backend =
          known_backend_ && setting == known_setting_ ? *known_backend_ : BackendFor(setting);
      kept = connections_.emplace(setting, Kept{backend.open(setting), false}).first;
      // A database opened during a request of a long-lived process learns
      // of both, as those opened before it did.
      if (keep_statements_) kept->second.connection->KeepStatements();
      if (in_request_) {
        kept->second.connection->BeginRequest();
        kept->second.begun = true;
      }
    }
    return kept->second.connection->Open();
  }

  bool WaitsOnServer(const std::string& setting) override {
    auto kept = connections_.find(setting);
    if (kept != connections_.end()) return kept->second.connection->WaitsOnServer();
    const Backend& backend =
        known_backend_ && setting == known_setting_ ? *known_backend_ : BackendFor(setting);
    return !backend.names_file;
  }

  void KeepStatements() override {
    keep_statements_ = true;
    for (auto& [setting, kept] : connections_) kept.connection->KeepStatements();
  }

  void BeginRequest() override {
    in_request_ = true;
    for (auto& [setting, kept] : connections_) kept.begun = false;
  }

  void EndRequest() override {
    in_request_ = false;
    for (auto& [setting, kept] : connections_) {
      kept.connection->EndRequest();
      kept.begun = false;
    }
  }

 private:
  struct Kept {
    std::unique_ptr<KeptDatabase> connection;
    bool begun;  // checked and begun for the request under way
  };
  std::string known_setting_;
  const Backend* known_backend_ = nullptr;
  std::map<std::string, Kept> connections_;  // kept until the engine goes
  bool keep_statements_ = false;  // since KeepStatements
  bool in_request_ = false;       // between BeginRequest and EndRequest
};

}  // namespace

std::span<const Backend> Backends() { return kBackends; }

const Backend* RecognisedBackend(const std::string& setting) {
  FileKind kind = DatabaseFileKind(setting);  // a URI names no file: kMissing
  for (const Backend& backend : kBackends)
    if (backend.recognises(setting, kind)) return &backend;
  return nullptr;
}

const Backend& BackendFor(const std::string& setting) {
  const Backend* backend = RecognisedBackend(setting);
  return backend ? *backend : kBackends[0];
}

std::vector<StorageFinding> CheckStorage(const std::string& setting,
                                         const std::string& program_folder,
                                         StorageSample& sample) {
  const Backend* backend = RecognisedBackend(setting);
  if (!backend) {
    switch (DatabaseFileKind(setting)) {
      case FileKind::kMissing:
        return {{false, "database",
                 "cannot open " + setting + " (QUILMARO_DB): " + std::strerror(errno)}};
      case FileKind::kNotRegular:
        return {{false, "database", setting + " is not a regular file (a FIFO, a device, "
                                              "a folder): the program refuses to read it"}};
      default:
        return {{false, "database",
                 setting + " is neither a SQLite database nor an Access file"}};
    }
  }
  if (backend->needs_companion) {
    std::string companion = program_folder + "/quilmaro-full.exe";
    if (access(companion.c_str(), X_OK) != 0)
      return {{false, "reader",
               std::string(backend->described) + " needs " + companion + ": " + std::strerror(errno)}};
  }
  return backend->check(setting, program_folder, sample);
}

void UseStorageArena() { UseArenaForSqlite(); }

std::unique_ptr<DbEngine> NewEngine(const std::string& setting, const Backend& backend) {
  return std::make_unique<Storage>(setting, backend);
}

std::unique_ptr<DbEngine> NewEngine() { return std::make_unique<Storage>(); }
