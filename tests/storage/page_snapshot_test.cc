// A page reads one state of the database: while imports replace the data
// under it, each report is wholly the old data or wholly the new, never a
// mix and never an error page, on SQLite and on PostgreSQL (directly and
// through PgBouncer), as a CGI program and as a long-lived FastCGI process.
// The importer is the real quilmaro-import, the server a real one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gateway/entry.h"
#include "hours_query/routing.h"
#include "storage/backends.h"
#include "support/fastcgi_client.h"
#include "support/pages.h"
#include "support/postgres_server.h"
#include "support/run_cgi.h"

namespace {

using Env = std::map<std::string, std::string>;

// The sample data, and a second version of it in which the student 123456
// has another name and one institution of each section another name.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

struct Versions {
  TempDir dir;
  std::string a = FixturePath("ssc-sample.sql");
  std::string b = dir.File("version-b.sql");
  Versions() {
    std::string script = ReadFileBytes(a);
    std::string changed = Replaced(script, "Ana Lucía Torres Méndez", "Ana Lucía Torres Nueva");
    changed = Replaced(changed, "Banco de Alimentos del Valle", "Banco de Alimentos del Monte");
    changed = Replaced(changed, "'Hospital Civil'", "'Hospital Civil Nuevo'");
    EXPECT_NE(changed, script);
    WriteFile(b, changed);
  }
};

// Where the pages come from: a SQLite file that the importer replaces, or a
// PostgreSQL server that it loads.
struct Target {
  std::string name;
  std::string db;                                // QUILMARO_DB
  std::function<void(const std::string&)> load;  // imports a script
};

void ImportInto(const std::string& script, const std::string& target) {
  Shell(QuilmaroImport() + " " + script + " " + Quoted(target));
}

// Inside this process, as the persistent mode runs a request, on an engine
// that runs a hook each time the page opens the database: before each of the
// page's statements, so the hook runs between them.
class HookedPage : public PageReading {
 public:
  HookedPage(std::unique_ptr<PageReading> page, std::function<void(int)>& hook)
      : page_(std::move(page)), hook_(hook) {}
  bool WaitsOnServer() const override { return page_->WaitsOnServer(); }
  std::unique_ptr<PageDatabase> Open() override {
    hook_(++opens_);
    return page_->Open();
  }

 private:
  std::unique_ptr<PageReading> page_;
  std::function<void(int)>& hook_;
  int opens_ = 0;
};

class HookedEngine : public DbEngine {
 public:
  HookedEngine(DbEngine& engine, std::function<void(int)> hook)
      : engine_(engine), hook_(std::move(hook)) {}
  std::unique_ptr<PageReading> ReadPage(const std::string& setting,
                                        const StatementsInDialect& statements) override {
    return std::make_unique<HookedPage>(engine_.ReadPage(setting, statements), hook_);
  }

 private:
  DbEngine& engine_;
  std::function<void(int)> hook_;
};

class Variables : public RequestVariables {
 public:
  explicit Variables(Env values) : values_(std::move(values)) {}
  std::optional<std::string_view> Find(const char* name) const override {
    auto it = values_.find(name);
    if (it == values_.end()) return std::nullopt;
    return std::string_view(it->second);
  }

 private:
  Env values_;
};

class Body : public RequestInput {
 public:
  explicit Body(std::string bytes) : bytes_(std::move(bytes)) {}
  size_t Read(char* buffer, size_t size) override {
    size_t n = std::min(size, bytes_.size() - at_);
    bytes_.copy(buffer, n, at_);
    at_ += n;
    return n;
  }

 private:
  std::string bytes_;
  size_t at_ = 0;
};

std::string PostInProcess(const Site& site, DbEngine& engine, const std::string& db,
                          std::function<void(int)> hook) {
  Env env = site.Env("POST");
  env["QUILMARO_DB"] = db;
  env["CONTENT_TYPE"] = "application/x-www-form-urlencoded";
  env["CONTENT_LENGTH"] = "16";
  char* home = getcwd(nullptr, 0);
  EXPECT_EQ(chdir(site.dir.path().c_str()), 0);  // the templates' folder
  Variables variables(env);
  Body input("Matricula=123456");
  StringWriter output;
  RequestEnvironment request(variables, input, output);
  HookedEngine hooked(engine, std::move(hook));
  RunRequest(request, [&](RequestEnvironment& r) { HandleRequest(r, hooked); });
  EXPECT_EQ(chdir(home), 0);
  free(home);
  return output.bytes();
}

// An import that commits after the page read the student's name, before
// its sections: the page is still wholly the old data; the next request
// reads the new.
void ExpectAnImportBetweenStatementsLeavesThePageWhole(const Target& target,
                                                        const Versions& versions) {
  Site site;
  std::unique_ptr<DbEngine> engine = NewEngine(ProcessLife::kManyRequests);
  auto nothing = [](int) {};
  std::string old_page = PostInProcess(site, *engine, target.db, nothing);
  ASSERT_NE(old_page.find(Cp("Ana Lucía Torres Méndez")), std::string::npos) << old_page;
  int imports = 0;
  std::string page = PostInProcess(site, *engine, target.db, [&](int open) {
    if (open == 2 || open == 3) {  // before the SSC statement, before the SSP one
      target.load(open == 2 ? versions.b : versions.a);
      ++imports;
    }
  });
  EXPECT_EQ(imports, 2) << target.name;
  EXPECT_EQ(page, old_page) << target.name;
  target.load(versions.b);
  std::string new_page = PostInProcess(site, *engine, target.db, nothing);
  EXPECT_NE(new_page.find(Cp("Ana Lucía Torres Nueva")), std::string::npos) << new_page;
  EXPECT_NE(new_page.find("Banco de Alimentos del Monte"), std::string::npos);
  EXPECT_NE(new_page.find("Hospital Civil Nuevo"), std::string::npos);
}

TEST(PageSnapshot, AnImportBetweenAPagesStatementsLeavesThePageWhole) {
  Versions versions;
  TempDir dir;
  std::string sqlite = dir.File("ssc.db");
  ImportInto(versions.a, sqlite);
  ExpectAnImportBetweenStatementsLeavesThePageWhole(
      {"SQLite", sqlite, [&](const std::string& s) { ImportInto(s, sqlite); }}, versions);
  PostgresServer server;
  ExpectAnImportBetweenStatementsLeavesThePageWhole(
      {"PostgreSQL", server.SocketUri(), [&](const std::string& s) { server.Import(s); }},
      versions);
}

// The server answered the whole page with its first cycle: stopped before
// the sections are written, it costs the page nothing (the sections wait on
// no connection), and the next request gets the error page of a server not
// there.
TEST(PageSnapshot, AServerStoppedAfterItAnsweredThePageLeavesThePageWhole) {
  Site site;
  PostgresServer server;
  std::unique_ptr<DbEngine> engine = NewEngine(ProcessLife::kManyRequests);
  std::string right = PostInProcess(site, *engine, server.SocketUri(), [](int) {});
  ASSERT_NE(right.find(Cp("Ana Lucía Torres Méndez")), std::string::npos) << right;
  int stops = 0;
  std::string page = PostInProcess(site, *engine, server.SocketUri(), [&](int open) {
    if (open == 2) {
      server.StopImmediately();
      ++stops;
    }
  });
  EXPECT_EQ(stops, 1);
  EXPECT_EQ(page, right);
  std::string after = PostInProcess(site, *engine, server.SocketUri(), [](int) {});
  EXPECT_NE(after.find("3151"), std::string::npos) << after;
  server.Restart();
  EXPECT_EQ(PostInProcess(site, *engine, server.SocketUri(), [](int) {}), right);
}

Env PostParams() {
  return {{"REQUEST_METHOD", "POST"},
          {"SCRIPT_NAME", "/cgi-bin/quilmaro/quilmaro.exe"},
          {"CONTENT_TYPE", "application/x-www-form-urlencoded"},
          {"CONTENT_LENGTH", "16"}};
}

Env Deployment(const Site& site, const std::string& db) {
  return site.Deployment(db);
}

// Several clients post 123456 without pause while the importer alternates
// the two versions; every page must be one of the two versions' pages as
// SQLite writes them, to the byte: none a mix, none with its rows in
// another order than the source's.
void ExpectWholePagesUnderImports(const Target& target, const Versions& versions, bool fastcgi,
                                  const std::string& page_a, const std::string& page_b) {
  std::string mode = target.name + (fastcgi ? " FastCGI" : " CGI");
  Site site;
  std::vector<std::unique_ptr<FastCgiProcess>> pool;
  if (fastcgi)
    for (int i = 0; i < 4; ++i)
      pool.push_back(std::make_unique<FastCgiProcess>(site.dir.path(), Deployment(site, target.db)));
  auto post = [&](size_t client) {
    if (!fastcgi) return PostStudentId(site, "123456", target.db).out;
    return pool[client % pool.size()]->Ask(PostParams(), "Matricula=123456").out;
  };
  target.load(versions.a);

  std::atomic<bool> done{false};
  std::atomic<int> pages_a{0}, pages_b{0}, reordered{0}, imports{0};
  std::mutex lock;
  std::vector<std::string> others;
  std::vector<std::thread> clients;
  const std::string sorted_a = WithSspRowsSorted(page_a), sorted_b = WithSspRowsSorted(page_b);
  for (size_t c = 0; c < 6; ++c) {
    clients.emplace_back([&, c] {
      while (!done) {
        std::string page = post(c);
        if (page == page_a) {
          ++pages_a;
        } else if (page == page_b) {
          ++pages_b;
        } else {
          std::string sorted = WithSspRowsSorted(page);
          reordered += sorted == sorted_a || sorted == sorted_b;
          std::lock_guard<std::mutex> hold(lock);
          others.push_back(page);
        }
      }
    });
  }
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < end) {
    target.load(imports % 2 == 0 ? versions.b : versions.a);
    ++imports;
  }
  done = true;
  for (std::thread& t : clients) t.join();
  EXPECT_TRUE(others.empty()) << mode << ": " << others.size() << " pages of neither version ("
                              << reordered << " of them one version's rows in another order), "
                              << (pages_a + pages_b) << " whole; the first:\n"
                              << others.front();
  EXPECT_GT(pages_a, 0) << mode;
  EXPECT_GT(pages_b, 0) << mode;
  EXPECT_GT(imports, 4) << mode;
  for (auto& process : pool) EXPECT_TRUE(process->Running()) << mode;
}

TEST(PageSnapshot, PagesAreWholeWhileImportsCommit) {
  Versions versions;
  TempDir dir;
  std::string sqlite = dir.File("ssc.db");
  Site site;
  ImportInto(versions.b, sqlite);
  const std::string page_b = PostStudentId(site, "123456", sqlite).out;
  ImportInto(versions.a, sqlite);
  const std::string page_a = PostStudentId(site, "123456", sqlite).out;
  ASSERT_NE(page_a, page_b);
  ASSERT_NE(page_a.find(Cp("Ana Lucía Torres Méndez")), std::string::npos) << page_a;
  PostgresServer server;
  PgBouncer bouncer(server);
  auto load_server = [&](const std::string& s) { server.Import(s); };
  Target targets[] = {
      {"SQLite", sqlite, [&](const std::string& s) { ImportInto(s, sqlite); }},
      {"PostgreSQL", server.SocketUri(), load_server},
      {"PostgreSQL through PgBouncer", bouncer.Uri(), load_server},
  };
  for (const Target& target : targets)
    for (bool fastcgi : {true, false})
      ExpectWholePagesUnderImports(target, versions, fastcgi, page_a, page_b);
}

}  // namespace
