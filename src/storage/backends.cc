#include "storage/backends.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <utility>

#include "engine_rows.h"  // made by the build: every engine's <engine>_row.h
#include "platform/failure.h"
#include "storage/database_setting.h"

namespace {

// The table: one line per engine, the default first.
constexpr const Backend* kBackends[] = {&kSqliteRow, &kAccessRow, &kPostgresRow};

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
    if (kept == databases_.end()) {
      // Only the companion program links the readers of some engines.
      if (!backend.open)
        throw Failure(kNotConfiguredCode, std::string("Reading ") + backend.read_what +
                                              " needs quilmaro-full.exe beside the program.");
      kept = databases_.emplace(setting, backend.open(setting, life_)).first;
    }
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

std::span<const Backend* const> Backends() { return kBackends; }

const Backend* RecognisedBackend(const std::string& setting) {
  DatabaseFile file = ProbeDatabaseFile(setting);  // a URI names no file: kMissing
  for (const Backend* backend : kBackends)
    if (backend->recognises(setting, file)) return backend;
  return nullptr;
}

const Backend& BackendFor(const std::string& setting) {
  const Backend* backend = RecognisedBackend(setting);
  return backend ? *backend : *kBackends[0];
}

// By the setting's text alone: a server's row reads no file.
bool NamesDatabaseServer(std::string_view setting) {
  for (const Backend* backend : kBackends)
    if (!backend->names_file && backend->recognises(setting, DatabaseFile{})) return true;
  return false;
}

std::vector<StorageFinding> CheckStorage(const std::string& setting,
                                         const std::string& program_folder,
                                         StorageSample& sample) {
  const Backend* backend = RecognisedBackend(setting);
  if (!backend) {
    DatabaseFile file = ProbeDatabaseFile(setting);
    if (file.state == DatabaseFile::kMissing)
      return {{false, "database",
               "cannot open " + setting + " (QUILMARO_DB): " + std::strerror(file.error)}};
    if (file.state == DatabaseFile::kNotRegular)
      return {{false, "database", setting + " is not a regular file (a FIFO, a device, "
                                            "a folder): the program refuses to read it"}};
    std::string kinds;
    for (const Backend* row : kBackends)
      if (row->names_file) kinds += std::string(kinds.empty() ? "" : " nor ") + row->described;
    return {{false, "database", setting + " is neither " + kinds}};
  }
  if (backend->needs_companion) {
    std::string companion = program_folder + "/quilmaro-full.exe";
    if (access(companion.c_str(), X_OK) != 0)
      return {{false, "reader",
               std::string(backend->described) + " needs " + companion + ": " + std::strerror(errno)}};
  }
  if (!backend->check) throw Failure(kNotConfiguredCode, "Checking is quilmaro-check's.");
  return backend->check(setting, program_folder, sample);
}

void UseStorageArena() {
  for (const Backend* backend : kBackends)
    if (backend->use_arena) backend->use_arena();
}

std::unique_ptr<DbEngine> NewEngine(const std::string& setting, const Backend& backend,
                                    ProcessLife life) {
  return std::make_unique<ProcessEngine>(life, setting, &backend);
}

std::unique_ptr<DbEngine> NewEngine(ProcessLife life) {
  return std::make_unique<ProcessEngine>(life);
}
