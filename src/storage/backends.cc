#include "storage/backends.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <utility>

#include "platform/process.h"
#include "storage/access/access_reader_module.h"
#include "storage/postgres/postgres_engine.h"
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
    {"SQLite", "a SQLite database", IsSqliteFile, true, false, AllowSqlite, {}, OpenSqliteBackend,
     CheckSqliteBackend, ImportSqliteSource, ImportIntoSqlite, SqliteLibraryVersion},
    {"Access", "an Access file", IsAccessFile, true, true, AllowAccess, {}, OpenAccessBackend,
     CheckAccessBackend, ImportAccessSource, nullptr, nullptr},
    {"PostgreSQL", "a PostgreSQL database", IsPostgresSetting, false, true, AllowPostgres,
     kPostgresDialect, OpenPostgresBackend, CheckPostgresBackend, nullptr, ImportIntoPostgres,
     nullptr},
};

// The engine keeps one database per setting for the process, as the pages
// read the same database: a SQLite file opened once (its schema parsed
// once), an Access file loaded once into memory, a PostgreSQL connection
// kept between pages.
class ProcessEngine : public DbEngine {
 public:
  explicit ProcessEngine(ProcessLife life, std::string setting = {},
                         const Backend* backend = nullptr)
      : life_(life), known_setting_(std::move(setting)), known_backend_(backend) {}

  std::unique_ptr<PageReading> ReadPage(const std::string& setting,
                                        const StatementsInDialect& statements) override;

  // The kept database of a page's first cycle: the one kept, unless it no
  // longer reads what the setting names; then, or when there is none, the
  // database opened afresh.
  KeptDatabase& Keep(const std::string& setting, const Backend& backend) {
    auto kept = databases_.find(setting);
    if (kept != databases_.end() && !kept->second->Current()) {
      databases_.erase(kept);
      kept = databases_.end();
    }
    if (kept == databases_.end())
      kept = databases_.emplace(setting, backend.open(setting, life_)).first;
    return *kept->second;
  }

 private:
  const ProcessLife life_;
  std::string known_setting_;  // the entry point's, with its backend
  const Backend* known_backend_;
  std::map<std::string, std::unique_ptr<KeptDatabase>> databases_;  // kept until the engine goes
};

// A page of the engine: nothing is opened before its first cycle, which a
// request that reads no database (the form) never opens.
class EnginePage : public PageReading {
 public:
  EnginePage(ProcessEngine& engine, std::string setting, const Backend& backend,
             std::vector<Statement> statements)
      : engine_(engine), setting_(std::move(setting)), backend_(backend),
        statements_(std::move(statements)) {}

  // Before its first cycle, only the kind of database tells: a file
  // answers at once, a server may keep the page waiting.
  bool WaitsOnServer() const override {
    return page_ ? page_->WaitsOnServer() : !backend_.names_file;
  }

  std::unique_ptr<PageDatabase> Open() override {
    if (!page_) page_ = engine_.Keep(setting_, backend_).ReadPage(std::move(statements_));
    return page_->Open();
  }

 private:
  ProcessEngine& engine_;
  std::string setting_;
  const Backend& backend_;
  std::vector<Statement> statements_;  // until the page is read
  std::unique_ptr<PageReading> page_;
};

std::unique_ptr<PageReading> ProcessEngine::ReadPage(const std::string& setting,
                                                     const StatementsInDialect& statements) {
  const Backend& backend =
      known_backend_ && setting == known_setting_ ? *known_backend_ : BackendFor(setting);
  return std::make_unique<EnginePage>(*this, setting, backend, statements(backend.dialect));
}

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

std::unique_ptr<DbEngine> NewEngine(const std::string& setting, const Backend& backend,
                                    ProcessLife life) {
  return std::make_unique<ProcessEngine>(life, setting, &backend);
}

std::unique_ptr<DbEngine> NewEngine(ProcessLife life) {
  return std::make_unique<ProcessEngine>(life);
}
