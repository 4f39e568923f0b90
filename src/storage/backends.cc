#include "storage/backends.h"

#include <map>

#include "platform/process.h"
#include "storage/access/access_reader_module.h"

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

// The first row is the default, for a setting that no row recognises.
constexpr Backend kBackends[] = {
    {"SQLite", IsSqliteFile, false, AllowSqlite, OpenSqliteBackend},
    {"Access", IsAccessFile, true, AllowAccess, OpenAccessBackend},
    {"PostgreSQL", IsPostgresSetting, true, AllowPostgres, OpenPostgresBackend},
};

// The engine keeps one connection per setting for the process, as the three
// cycles of a report read the same database: a SQLite file opened once (its
// schema parsed once), an Access file loaded once into memory, a PostgreSQL
// connection kept between cycles. Each cycle still opens and closes its
// Database; closing leaves the engine's connection open.
class Storage : public DbEngine {
 public:
  Storage() = default;
  Storage(const std::string& setting, const Backend& backend)
      : known_setting_(setting), known_backend_(&backend) {}

  std::unique_ptr<Database> OpenDatabase(const std::string& setting) override {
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
      // A connection made during a request of a long-lived process learns
      // of it, as those made before it did.
      if (in_request_) {
        kept->second.connection->BeginRequest();
        kept->second.begun = true;
      }
    }
    return kept->second.connection->Open();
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
    std::unique_ptr<Connection> connection;
    bool begun;  // checked and begun for the request under way
  };
  std::string known_setting_;
  const Backend* known_backend_ = nullptr;
  std::map<std::string, Kept> connections_;  // kept until the engine goes
  bool in_request_ = false;  // between BeginRequest and EndRequest
};

}  // namespace

const Backend& BackendFor(const std::string& setting) {
  FileKind kind = DatabaseFileKind(setting);  // a URI names no file: kMissing
  for (const Backend& backend : kBackends)
    if (backend.recognises(setting, kind)) return backend;
  return kBackends[0];
}

std::unique_ptr<DbEngine> NewEngine(const std::string& setting, const Backend& backend) {
  return std::make_unique<Storage>(setting, backend);
}

std::unique_ptr<DbEngine> NewEngine() { return std::make_unique<Storage>(); }
