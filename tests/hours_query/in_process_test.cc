// The whole request in this process, as the persistent mode runs it: a
// request record on a test writer, the process's one engine, and the pages
// of tests/fixtures/pages/. A notice ends its request, not the process, and
// the next request starts from nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>

#include "gateway/entry.h"
#include "hours_query/routing.h"
#include "storage/backends.h"
#include "support/pages.h"
#include "support/run_cgi.h"

namespace {

class Variables : public RequestVariables {
 public:
  explicit Variables(std::map<std::string, std::string> values) : values_(std::move(values)) {}
  std::optional<std::string_view> Find(const char* name) const override {
    auto it = values_.find(name);
    if (it == values_.end()) return std::nullopt;
    return std::string_view(it->second);
  }

 private:
  std::map<std::string, std::string> values_;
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

struct Result {
  int status;
  std::string page;
};

class InProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = getcwd(nullptr, 0);
    ASSERT_EQ(chdir(site_.dir.path().c_str()), 0);  // the templates' folder
  }
  void TearDown() override {
    EXPECT_EQ(chdir(home_), 0);
    free(home_);
  }

  Result Run(std::map<std::string, std::string> env, const std::string& body = "") {
    for (const auto& [k, v] : site_.Env(env.count("REQUEST_METHOD") ? env["REQUEST_METHOD"] : "GET"))
      env.emplace(k, v);
    if (!body.empty()) {
      env.emplace("CONTENT_TYPE", "application/x-www-form-urlencoded");
      env.emplace("CONTENT_LENGTH", std::to_string(body.size()));
    }
    Variables variables(env);
    Body input(body);
    StringWriter output;
    RequestEnvironment request(variables, input, output);
    int status = RunRequest(request, [&](RequestEnvironment& r) { HandleRequest(r, *engine_); });
    return {status, output.bytes()};
  }

  Site site_;
  char* home_ = nullptr;
  std::unique_ptr<DbEngine> engine_ = NewEngine();
};

TEST_F(InProcess, ThePagesOfOneProcessAreThoseOfFreshRuns) {
  std::string form = ReadFileBytes(FixturePath("pages/form.html"));
  std::string report = ReadFileBytes(FixturePath("pages/report-123456.html"));
  Result r = Run({{"REQUEST_METHOD", "GET"}});
  EXPECT_EQ(r.page, form);
  EXPECT_EQ(r.status, 0);
  // A notice ends its request by returning to the entry, with its page whole.
  r = Run({{"REQUEST_METHOD", "POST"}}, "Matricula=12345");
  EXPECT_EQ(r.page, kTopBytes + NoticeBlock("La matrícula tiene que ser de 6 dígitos") + kBottomBytes);
  EXPECT_EQ(r.status, 0);
  r = Run({{"REQUEST_METHOD", "POST"}}, "Matricula=123456");
  EXPECT_EQ(r.page, report);
  // The unexpected-error page, then the internal error page on a stream.
  r = Run({{"REQUEST_METHOD", "POST"}}, "Matricula=abc");
  EXPECT_EQ(r.page, kTopBytes + UnexpectedErrorBlock("13", "Type mismatch") + kBottomBytes);
  EXPECT_EQ(r.status, 1);
  r = Run({{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "a=%zz"}});
  EXPECT_EQ(r.page, InternalErrorPage(
                        "Invalid data passed to UrlDecode() function. Error Number =  65001", true));
  EXPECT_EQ(r.status, 2);
  // Nothing of those reaches the next request.
  r = Run({{"REQUEST_METHOD", "POST"}}, "Matricula=123456");
  EXPECT_EQ(r.page, report);
  EXPECT_EQ(r.status, 0);
}

}  // namespace
