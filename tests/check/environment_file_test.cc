// A site's settings file read by quilmaro-check as systemd reads a unit's
// EnvironmentFile=: a table of files and what each sets, and the same files
// read by systemd's own reader where this machine has one.
#include "check/environment_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "check/run_check.h"
#include "support/run_cgi.h"

namespace {

using Values = std::map<std::string, std::string>;

Values Read(const std::string& text) {
  Values values;
  for (const EnvironmentAssignment& a : ParseEnvironmentFile(text).assignments) values[a.name] = a.value;
  return values;
}

struct Case {
  const char* what;
  std::string text;
  Values values;
  std::vector<std::string> ignored = {};
};

// Every name begins ZZ_, apart from the machine's own (environment.d).
const Case kCases[] = {
    {"plain", "ZZ_A=1\nZZ_B=two words\n", {{"ZZ_A", "1"}, {"ZZ_B", "two words"}}},
    {"blanks around", "  ZZ_A  =  x y  \t\n", {{"ZZ_A", "x y"}}},
    {"comments and blank lines", "# a\n; b\n\n   # c\nZZ_A=1 # not a comment\n",
     {{"ZZ_A", "1 # not a comment"}}},
    {"single quotes keep every byte", "ZZ_A='a \\n \"b\" '\n", {{"ZZ_A", "a \\n \"b\" "}}},
    {"double quotes take the shell's escapes", "ZZ_A=\"q\\\"z \\\\ \\x \\`\"\n", {{"ZZ_A", "q\"z \\ \\x `"}}},
    {"a quoted value over two lines", "ZZ_A=\"one\ntwo\"\nZZ_B='three\nfour'\n",
     {{"ZZ_A", "one\ntwo"}, {"ZZ_B", "three\nfour"}}},
    {"quotes inside an unquoted value stay", "ZZ_A=it's \"so\"\n", {{"ZZ_A", "it's \"so\""}}},
    {"pieces joined", "ZZ_A=\"a\"'b'\n", {{"ZZ_A", "ab"}}},
    {"a backslash at the end continues the line", "ZZ_A=one\\\ntwo\nZZ_B=x\\ \n",
     {{"ZZ_A", "onetwo"}, {"ZZ_B", "x "}}},
    {"a backslash takes the next byte", "ZZ_A=a\\tb\\\\c\n", {{"ZZ_A", "atb\\c"}}},
    {"the later wins", "ZZ_A=1\nZZ_A=2\n", {{"ZZ_A", "2"}}},
    {"empty", "ZZ_A=\nZZ_B=''\n", {{"ZZ_A", ""}, {"ZZ_B", ""}}},
    {"no line end at the end", "ZZ_A=last", {{"ZZ_A", "last"}}},
    {"CR LF line ends", "ZZ_A=1\r\nZZ_B=2\r\n", {{"ZZ_A", "1"}, {"ZZ_B", "2"}}},
    // A shell's file is not systemd's.
    {"export", "export ZZ_A=1\nZZ_B=2\n", {{"ZZ_B", "2"}}, {"1: \"export ZZ_A\" is no variable's name"}},
    {"no '='", "ZZ_A 1\nZZ_B=2\n", {{"ZZ_B", "2"}}, {"1: no '=' in \"ZZ_A 1\""}},
    {"a name no variable has", "1ZZ=1\nZZ-A=2\nZZ_B=3\n", {{"ZZ_B", "3"}},
     {"1: \"1ZZ\" is no variable's name", "2: \"ZZ-A\" is no variable's name"}},
};

TEST(EnvironmentFile, ReadAsSystemdReadsIt) {
  for (const Case& c : kCases) {
    EnvironmentFile file = ParseEnvironmentFile(c.text);
    EXPECT_EQ(Read(c.text), c.values) << c.what;
    EXPECT_EQ(file.ignored, c.ignored) << c.what;
    EXPECT_EQ(file.refused, "") << c.what;
  }
  // Not UTF-8 (a Latin-1 e, an overlong '/', a lone continuation byte):
  // systemd takes none of the file.
  for (const char* text : {"ZZ_A=1\nZZ_B=caf\xe9\n", "ZZ_A=1\nZZ_B=\xc0\xaf\n", "ZZ_A=1\nZZ_B=\x80\n"}) {
    EnvironmentFile file = ParseEnvironmentFile(text);
    EXPECT_EQ(file.refused, "2: not UTF-8") << text;
  }
  EXPECT_EQ(Read("ZZ_A=caf\xc3\xa9 \xe2\x82\xac\n"), (Values{{"ZZ_A", "caf\xc3\xa9 \xe2\x82\xac"}}));
  // systemd's versions end a comment whose line ends in a backslash apart:
  // the line after it is read, and warned of.
  EnvironmentFile comment = ParseEnvironmentFile("# see \\\nZZ_A=1\n");
  EXPECT_EQ(Read("# see \\\nZZ_A=1\n"), (Values{{"ZZ_A", "1"}}));
  EXPECT_EQ(comment.ignored, std::vector<std::string>{
                                 "1: a comment ends in '\\': systemd before 254 reads line 2 as comment too"});
}

// systemd's environment.d generator reads its files with the reader of
// EnvironmentFile= (and expands $NAME, which no case holds); it writes what
// it read as a file of the same form, but for a line end within a value,
// which it writes \n, and an empty value, which it leaves out.
std::string LineEndsWritten(const std::string& out) {
  std::string text;
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '\\' && i + 1 < out.size()) {
      text += out[i + 1] == 'n' ? std::string("\n") : out.substr(i, 2);
      ++i;
    } else {
      text += out[i];
    }
  }
  return text;
}

TEST(EnvironmentFile, SystemdReadsTheSameValues) {
  const char* generator = "/usr/lib/systemd/user-environment-generators/30-systemd-environment-d-generator";
  if (access(generator, X_OK) != 0) GTEST_SKIP() << "no " << generator << " on this machine";
  for (const Case& c : kCases) {
    TempDir home;
    mkdir(home.File("environment.d").c_str(), 0755);
    WriteFile(home.File("environment.d/50-test.conf"), c.text);
    Check systemd = RunCommand("env -i XDG_CONFIG_HOME=" + home.path() + " " + generator + " 2>/dev/null");
    ASSERT_EQ(systemd.status, 0) << c.what;
    Values read;
    for (auto& [name, value] : Read(LineEndsWritten(systemd.out)))
      if (name.rfind("ZZ_", 0) == 0) read[name] = value;
    Values expected;
    for (auto& [name, value] : c.values)
      if (!value.empty()) expected[name] = value;
    EXPECT_EQ(read, expected) << c.what << "\nsystemd wrote:\n" << systemd.out;
  }
}

}  // namespace
