// Writes every kept page again from the built program, into the folder that
// QUILMARO_GOLDEN_DIR names (scripts/update-golden gives tests/fixtures/pages):
// after an intended change of a page, the change is then reviewed as the
// diff of the kept pages. The tests only compare with the kept bytes; only
// this program, run by hand, writes them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>

#include "support/golden_pages.h"
#include "support/run_cgi.h"

namespace {

TEST(UpdateGolden, WriteEveryKeptPage) {
  const char* out = std::getenv("QUILMARO_GOLDEN_DIR");
  ASSERT_TRUE(out && *out) << "set QUILMARO_GOLDEN_DIR to the folder of the kept pages";
  for (const GoldenSet& set : EveryGoldenSet()) {
    TempDir dir;
    std::string db = set.database ? set.database(dir.File("golden.db")) : SampleDatabase();
    for (const GoldenCase& c : set.cases) {
      Site site;
      if (c.without_bottom) {
        ASSERT_EQ(unlink(site.dir.File("abajo.html").c_str()), 0);
      }
      CgiRequest request = GoldenRequest(site, c, db);
      CgiResult to_pipe = RunCgi(request);
      request.output = Output::kFile;
      CgiResult to_file = RunCgi(request);
      EXPECT_EQ(to_pipe.exit_status, c.status) << c.page;
      EXPECT_EQ(to_file.exit_status, c.status) << c.page;
      WriteFile(std::string(out) + "/" + c.page, to_pipe.out);
      if (!c.file_page.empty())
        WriteFile(std::string(out) + "/" + c.file_page, to_file.out);
      else
        EXPECT_EQ(to_file.out, to_pipe.out) << c.page << ": a file got another page than a pipe";
    }
  }
}

}  // namespace
