#include "storage/backends.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>

#include "gateway/deployment_settings.h"
#include "gateway/request.h"
#include "support/run_cgi.h"

namespace {

bool Holds(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// A setting's backend comes from its text or its file's first bytes, never
// its name; whatever no row recognises goes to SQLite, whose open says
// what is wrong with it.
TEST(BackendTable, TellsEachSettingItsBackend) {
  TempDir dir;
  std::string access_named_db = dir.File("ssc.db");
  WriteFile(access_named_db, ReadFileBytes(FixturePath("ssc-sample.mdb")));
  std::string sqlite_named_mdb = dir.File("ssc.mdb");
  WriteFile(sqlite_named_mdb, ReadFileBytes(SampleDatabase()));
  std::string text = dir.File("notes.txt");
  WriteFile(text, "neither\n");
  std::string fifo = dir.File("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string setting;
    std::string backend;
    bool needs_companion;
  } cases[] = {
      {sqlite_named_mdb, "SQLite", false},
      {access_named_db, "Access", true},
      {"postgresql://quilmaro_reader@localhost/ssc", "PostgreSQL", true},
      {"postgres:///ssc?host=/run/postgresql", "PostgreSQL", true},
      {dir.File("missing.db"), "SQLite", false},
      {text, "SQLite", false},
      {fifo, "SQLite", false},  // not opened for reading: it would wait
      {dir.path(), "SQLite", false},
  };
  for (const Case& c : cases) {
    const Backend& backend = BackendFor(c.setting);
    EXPECT_EQ(backend.name, c.backend) << c.setting;
    EXPECT_EQ(backend.needs_companion, c.needs_companion) << c.setting;
  }
}

// A program links the operations it uses, and a row's pointer to one it
// does not link is null (a weak reference). These tests link every open and
// every check, so each row's are here: a declaration that drifted from its
// definition would leave the pointer null, and the engine unread.
TEST(BackendTable, EachRowsOperationsAreThoseItsFolderDefines) {
  for (const Backend* backend : Backends()) {
    EXPECT_NE(backend->open, nullptr) << backend->name;
    EXPECT_NE(backend->check, nullptr) << backend->name;
  }
  EXPECT_EQ(Backends()[0], &BackendFor("/nonexistent/ssc.db"));  // the default first
}

// What each backend adds to the request's sandbox: the database's folder
// for a file; the module and the libraries for Access; every read and TCP,
// but no folder of its own, for a server.
TEST(BackendTable, AllowsWhatEachBackendReads) {
  TempDir dir;
  std::string mdb = dir.File("ssc.mdb");
  WriteFile(mdb, ReadFileBytes(FixturePath("ssc-sample.mdb")));
  std::string db = dir.File("ssc.db");
  WriteFile(db, ReadFileBytes(SampleDatabase()));

  SandboxAllowance sqlite;
  BackendFor(db).allow(db, sqlite);
  EXPECT_TRUE(Holds(sqlite.read_within, dir.path()));
  EXPECT_TRUE(sqlite.read.empty() && sqlite.read_beneath.empty() && sqlite.read_write.empty());
  EXPECT_FALSE(sqlite.network);

  SandboxAllowance access;
  BackendFor(mdb).allow(mdb, access);
  EXPECT_TRUE(Holds(access.read_within, dir.path()));
  EXPECT_TRUE(std::any_of(access.read.begin(), access.read.end(), [](const std::string& path) {
    return path.ends_with("/quilmaro-access.so");
  }));
  EXPECT_TRUE(Holds(access.read_beneath, "/usr/lib"));
  EXPECT_FALSE(access.network);

  std::string uri = "postgresql://quilmaro_reader@localhost/ssc";
  SandboxAllowance postgres;
  BackendFor(uri).allow(uri, postgres);
  EXPECT_TRUE(postgres.read_within.empty());
  EXPECT_TRUE(Holds(postgres.read_beneath, "/"));
  EXPECT_TRUE(postgres.network);
}

// The gateway takes QUILMARO_DB by its syntax alone (it may not ask the
// table), so its idea of a setting that names a server must be the table's:
// a URI it takes that no row serves would be read as a missing SQLite file,
// and one that a row serves but it refuses could never be used.
TEST(BackendTable, TheSettingsTakeTheServersTheTableServes) {
  struct Variables : RequestVariables {
    std::string db;
    std::optional<std::string_view> Find(const char* name) const override {
      if (std::string_view(name) == "QUILMARO_DB") return db;
      return std::nullopt;
    }
  } variables;
  for (const char* uri : {"postgresql://reader@localhost/ssc", "postgres:///ssc?host=/run/pg",
                          "postgresql:", "postgresq://db/ssc", "POSTGRESQL://db/ssc",
                          "mysql://db/ssc", "file:///var/lib/quilmaro/ssc.db", " postgres://db"}) {
    variables.db = uri;
    bool taken = ReadDeploymentSettings(variables).fault.empty();
    const Backend* backend = RecognisedBackend(uri);
    EXPECT_EQ(taken, backend && !backend->names_file) << uri;
  }
}

}  // namespace
