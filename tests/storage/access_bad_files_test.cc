// Files that are not a readable Access database, given to the program as
// its database: each ends the report in the unexpected-error page with a
// description that says what is wrong, and none crashes the program, even
// where libmdb itself crashes on the file.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>

#include "storage/access_fixtures.h"
#include "support/pages.h"
#include "support/run_cgi.h"

namespace {

using namespace access_fixtures;

CgiResult Post(const Site& site, const std::string& db, const std::string& program = "") {
  return PostStudentId(site, "123456", db, program);
}

// The page of a failure while the database is opened for the name
// statement: nothing of the report comes before it.
std::string ErrorPage(const std::string& code, const std::string& description) {
  return kTop + UnexpectedErrorBlock(code, description) + kBottom;
}

struct BadFile {
  const char* name;
  std::function<std::string()> bytes;
  const char* code;
  std::string description;  // after the file's path
};

std::string Format(const std::string& path) {
  return "Unrecognized database format '" + path + "': ";
}

TEST(AccessBadFiles, EachGivesTheUnexpectedErrorPageSayingWhy) {
  const size_t sample = SampleMdb().size();
  const std::vector<BadFile> cases = {
      {"truncated-mid-page.mdb", [] { return SampleMdb().substr(0, 200000); }, "3343",
       "the file is truncated or damaged (200000 bytes, not a whole number of 4096-byte pages)."},
      {"truncated-to-two-pages.mdb", [] { return SampleMdb().substr(0, 8192); }, "3343",
       "the file is truncated (8192 bytes, too short to hold its list of tables)."},
      {"truncated-before-catalog.mdb", [] { return SampleMdb().substr(0, 14 * 4096); }, "3343",
       "its list of tables cannot be read; the file is damaged."},
      {"truncated-in-tables.mdb", [] { return SampleMdb().substr(0, 33 * 4096); }, "3343",
       "table 'registro' holds 398 rows but 0 could be read; the file is damaged or is being "
       "written. Compacting it in Access may repair it."},
      {"last-page-missing.mdb", [=] { return SampleMdb().substr(0, sample - 4096); }, "3343",
       "table 'institucion_academica' holds 16 rows but 0 could be read; the file is damaged or "
       "is being written. Compacting it in Access may repair it."},
      {"access-header-then-noise.mdb", AccessHeaderThenNoise, "3343",
       "its list of tables cannot be read; the file is damaged."},
      {"libmdb-crashes.mdb", CrashingLibmdb, "3343", "reading it stopped"},
  };
  Site site;
  TempDir dir;
  for (const BadFile& bad : cases) {
    SCOPED_TRACE(bad.name);
    std::string path = dir.File(bad.name);
    WriteFile(path, bad.bytes());
    CgiResult result = Post(site, path);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exit_status, 1);
    std::string description = Format(path) + bad.description;
    if (std::string(bad.name) == "libmdb-crashes.mdb") {
      // How the reader died differs with the build (a signal; a sanitizer's
      // report): the page says that reading stopped, and how.
      EXPECT_NE(result.out.find(Cp(description)), std::string::npos) << result.out;
      EXPECT_NE(result.out.find(Cp("Código: 3343<br>")), std::string::npos);
      EXPECT_TRUE(result.out.ends_with(kBottom));
    } else {
      EXPECT_EQ(result.out, ErrorPage(bad.code, description));
    }
  }
}

TEST(AccessBadFiles, AMissingTableOrColumnIsNamed) {
  Site site;
  TempDir dir;
  std::string no_table = dir.File("no-registro.mdb");
  WriteFile(no_table, WithoutRegistro());
  EXPECT_EQ(Post(site, no_table).out,
            ErrorPage("3078", "The Access database '" + no_table + "' has no table 'registro'."));
  std::string no_column = dir.File("no-horas.mdb");
  WriteFile(no_column, WithoutRegistroHoras());
  EXPECT_EQ(Post(site, no_column).out,
            ErrorPage("3265", "The table 'registro' of the Access database '" + no_column +
                                  "' has no column 'horas'."));
}

// The kind of file is told by its content, not by its name: random bytes
// and a SQLite database called .mdb go to SQLite, which says what it finds.
TEST(AccessBadFiles, FilesThatAreNoAccessFileGoToSqlite) {
  Site site;
  TempDir dir;
  std::string noise = dir.File("random.mdb");
  WriteFile(noise, RandomBytes(SampleMdb().size(), 3));
  EXPECT_EQ(Post(site, noise).out, ErrorPage("26", "file is not a database"));
  std::string unrelated = dir.File("unrelated.mdb");
  WriteUnrelatedSqlite(unrelated);
  EXPECT_EQ(Post(site, unrelated).out, ErrorPage("1", "no such table: alumno"));
  std::string sample = dir.File("sample-sqlite.mdb");
  std::filesystem::copy_file(SampleDatabase(), sample);
  EXPECT_EQ(Post(site, sample).out, Post(site, SampleDatabase()).out);
}

// Damaged copies of the sample, a few bytes of one page overwritten: the
// program writes a whole page every time, the report or the error page,
// whatever libmdb makes of the bytes.
TEST(AccessBadFiles, DamagedCopiesNeverCrashTheProgram) {
  Site site;
  TempDir dir;
  int refused = 0;
  for (unsigned seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::string path = dir.File("damaged-" + std::to_string(seed) + ".mdb");
    WriteFile(path, Damaged(seed));
    CgiResult result = Post(site, path);
    EXPECT_EQ(result.signal, 0);
    EXPECT_TRUE(result.out.starts_with(kTop));
    EXPECT_TRUE(result.out.ends_with(kBottom));
    if (result.out.find("ERROR DESCONOCIDO") != std::string::npos) {
      ++refused;
      EXPECT_EQ(result.exit_status, 1);
    }
  }
  EXPECT_GT(refused, 0);
}

std::string DynamicSection(const std::string& program) {
  FILE* pipe = popen(("readelf -d " + program + " 2>&1").c_str(), "r");
  std::string dynamic;
  char buffer[4096];
  for (size_t n; pipe && (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) dynamic.append(buffer, n);
  if (pipe) pclose(pipe);
  return dynamic;
}

// The programs link neither libmdb nor GLib: quilmaro.exe hands an Access
// file to quilmaro-full.exe beside it, which loads quilmaro-access.so from
// its own folder, and each says so when what it needs is not there.
TEST(AccessModule, IsLoadedOnlyForAccessFiles) {
  std::string full = DynamicSection(QuilmaroFullExe());
  EXPECT_NE(full.find("(NEEDED)"), std::string::npos) << full;  // readelf did read it
  EXPECT_EQ(full.find("libmdb"), std::string::npos);
  EXPECT_EQ(full.find("libglib"), std::string::npos);
  EXPECT_EQ(DynamicSection(QuilmaroExe()).find("libmdb"), std::string::npos);

  Site site;
  TempDir alone;
  auto install = [&](const std::string& from, const std::string& name) {
    std::filesystem::copy_file(from, alone.File(name));
    std::filesystem::permissions(alone.File(name), std::filesystem::perms::owner_all);
  };
  install(QuilmaroExe(), "quilmaro.exe");
  std::string program = alone.File("quilmaro.exe");
  EXPECT_EQ(Post(site, SampleDatabase(), program).out, Post(site, SampleDatabase()).out);
  CgiResult without = Post(site, FixturePath("ssc-sample.mdb"), program);
  EXPECT_EQ(without.exit_status, 1);
  EXPECT_NE(without.out.find("Reading Access files needs quilmaro-full.exe beside the program."),
            std::string::npos)
      << without.out;

  install(QuilmaroFullExe(), "quilmaro-full.exe");
  without = Post(site, FixturePath("ssc-sample.mdb"), program);
  EXPECT_EQ(without.exit_status, 1);
  EXPECT_NE(without.out.find("Reading Access files needs quilmaro-access.so beside the program: " +
                             alone.File("quilmaro-access.so")),
            std::string::npos)
      << without.out;
}

}  // namespace
