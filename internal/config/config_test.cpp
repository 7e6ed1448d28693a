/*
 * Tests the dotenv parser against a table of inputs, the environment reader and its precedence
 * over a loaded file, and the count parser. Tests that change variables use the EnvTest fixture.
 * Before each test the fixture saves and clears a fixed set of names and creates a fresh temporary
 * folder; after the test it restores the names and removes the folder.
 */
#include "internal/config/config.hpp"
#include "internal/config/dotenv.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

namespace lexgraph::config {
namespace {

// One table row: a label for the trace, the raw file text, and the entries expected in file order
// with duplicates kept.
struct ParseCase {
  std::string_view label;
  std::string_view input;
  std::optional<DotenvEntries> want;  // nullopt: the whole file is malformed
};

const std::optional<DotenvEntries> kMalformed = std::nullopt;

// Spells out newline, carriage return and tab as escapes, so a multi-line input stays on one trace
// line, e.g. "A=1\r\n" shows as A=1\r\n.
std::string show(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else out += c;
  }
  return out;
}

TEST(ParseDotenv, Table) {
  // Rows are grouped by the feature they exercise. A malformed row expects the whole file refused,
  // even when earlier lines are valid, as in "dash in name".
  const ParseCase cases[] = {
      // statements, blanks and comments
      {"empty file", "", DotenvEntries{}},
      {"only blanks and comments", "\n  \t\n# A=1\n   # B=2\n\n", DotenvEntries{}},
      {"plain", "A=b", DotenvEntries{{"A", "b"}}},
      {"several lines", "A=1\nB=2\n", DotenvEntries{{"A", "1"}, {"B", "2"}}},
      {"leading whitespace and blank lines", "\n\n   A=1\n\t\tB=2\n\n", DotenvEntries{{"A", "1"}, {"B", "2"}}},
      {"crlf lines", "A=1\r\nB=2\r\n", DotenvEntries{{"A", "1"}, {"B", "2"}}},
      {"crlf inside a double-quoted value", "A=\"x\r\ny\"\r\n", DotenvEntries{{"A", "x\ny"}}},
      {"crlf after a comment", "# c\r\nA=1\r\n", DotenvEntries{{"A", "1"}}},

      // separators, export and names
      {"colon separator", "A: b", DotenvEntries{{"A", "b"}}},
      {"colon without blank", "A:b", DotenvEntries{{"A", "b"}}},
      {"blanks around name and separator", "  A \t= b\n B : c", DotenvEntries{{"A", "b"}, {"B", "c"}}},
      {"export with space", "export A=1", DotenvEntries{{"A", "1"}}},
      {"export with tab and extra blanks", "export\t  A=1", DotenvEntries{{"A", "1"}}},
      {"export as a name", "export=1\nexport : 2", DotenvEntries{{"export", "1"}, {"export", "2"}}},
      {"export glued to a name", "exportA=1", DotenvEntries{{"exportA", "1"}}},
      {"letters digits underscore dot", "a.b_C9=1\n9=x", DotenvEntries{{"a.b_C9", "1"}, {"9", "x"}}},
      {"first separator ends the name", "A=b=c:d", DotenvEntries{{"A", "b=c:d"}}},
      {"dash in name", "A=1\nBAD-NAME=2\nC=3", kMalformed},
      {"blank inside name", "A B=1", kMalformed},
      {"quote in name", "A\"=1", kMalformed},
      {"empty name", "=1", kMalformed},
      {"no separator", "A=1\nJUSTNAME\n", kMalformed},
      {"separator only on the next line", "A\n=1", kMalformed},
      {"export alone", "export A", kMalformed},

      // unquoted values
      {"blanks after separator skipped", "A=  \t b", DotenvEntries{{"A", "b"}}},
      {"trailing blanks trimmed", "A=b c \t ", DotenvEntries{{"A", "b c"}}},
      {"empty value", "A=\nB=  \nC=1", DotenvEntries{{"A", ""}, {"B", ""}, {"C", "1"}}},
      {"comment ends value", "A=x # note", DotenvEntries{{"A", "x"}}},
      {"tab before comment", "A=x\t#note", DotenvEntries{{"A", "x"}}},
      {"last comment mark wins", "A=x # y # z", DotenvEntries{{"A", "x # y"}}},
      {"hash without blank stays", "A=b#c\nB=#c", DotenvEntries{{"A", "b#c"}, {"B", "#c"}}},
      {"comment right after separator blanks", "A= # only a comment\nB=1", DotenvEntries{{"A", ""}, {"B", "1"}}},
      {"quotes inside unquoted value kept", "A=it's \"x\"", DotenvEntries{{"A", "it's \"x\""}}},
      {"backslashes in unquoted value kept", "A=c:\\dir\\n", DotenvEntries{{"A", "c:\\dir\\n"}}},

      // single-quoted values
      {"single quoted", "A='x y'", DotenvEntries{{"A", "x y"}}},
      {"single quoted keeps padding", "A='  x  '", DotenvEntries{{"A", "  x  "}}},
      {"single quoted untouched", "A=1\nB='a\\nb $A \\\" \\\\'",
       DotenvEntries{{"A", "1"}, {"B", "a\\nb $A \\\" \\\\"}}},
      {"single quoted escaped quote", "A='it\\'s'", DotenvEntries{{"A", "it\\'s"}}},
      {"single quoted spans lines", "A='line1\nline2'\nB=2", DotenvEntries{{"A", "line1\nline2"}, {"B", "2"}}},
      {"single quoted hash", "A='x # y'", DotenvEntries{{"A", "x # y"}}},
      {"single quoted empty", "A=''", DotenvEntries{{"A", ""}}},
      {"single quote unclosed", "A='x\nB=1\n", kMalformed},

      // double-quoted values
      {"double quoted with comment", "A=\"x y\" # note", DotenvEntries{{"A", "x y"}}},
      {"double quoted comment without blank", "A=\"x\"#note", DotenvEntries{{"A", "x"}}},
      {"double quoted trailing blanks", "A=\"x\"  \t\nB=1", DotenvEntries{{"A", "x"}, {"B", "1"}}},
      {"double quoted hash inside", "A=\"x # y\"", DotenvEntries{{"A", "x # y"}}},
      {"double quoted newline and cr escapes", "A=\"a\\nb\\rc\"", DotenvEntries{{"A", "a\nb\rc"}}},
      {"double quoted escaped quote", "A=\"say \\\"hi\\\"\"", DotenvEntries{{"A", "say \"hi\""}}},
      {"double quoted two backslashes", "A=\"a\\\\b\"", DotenvEntries{{"A", "a\\b"}}},
      {"double quoted ends after escaped backslash", "A=\"a\\\\\"\nB=1", DotenvEntries{{"A", "a\\"}, {"B", "1"}}},
      {"double quoted other escapes dropped", "A=\"\\q\\t\\'\"", DotenvEntries{{"A", "qt'"}}},
      {"double quoted spans lines", "A=\"line1\nline2\"\nB=2", DotenvEntries{{"A", "line1\nline2"}, {"B", "2"}}},
      {"double quoted keeps padding", "A=\"  x  \"", DotenvEntries{{"A", "  x  "}}},
      {"double quoted single quote inside", "A=\"it's\"", DotenvEntries{{"A", "it's"}}},
      {"double quote unclosed", "A=\"x", kMalformed},
      {"double quote closed only by escaped quote", "A=\"x\\\"", kMalformed},
      {"text after closing double quote", "A=\"x\"y", kMalformed},
      {"second quoted word", "A=\"x\" \"y\"", kMalformed},
      {"text after closing single quote", "A='x' y", kMalformed},
      {"statement after closing quote on the same line", "A=\"x\" B=1", kMalformed},

      // substitution
      {"braced reference", "A=1\nB=${A}2", DotenvEntries{{"A", "1"}, {"B", "12"}}},
      {"plain reference", "A=1\nB=$A$A", DotenvEntries{{"A", "1"}, {"B", "11"}}},
      {"undefined reference is empty", "B=$X", DotenvEntries{{"B", ""}}},
      {"undefined braced reference is empty", "B=a${X}b", DotenvEntries{{"B", "ab"}}},
      {"later definition not visible", "B=$A\nA=1", DotenvEntries{{"B", ""}, {"A", "1"}}},
      {"latest earlier definition used", "A=1\nA=2\nB=$A", DotenvEntries{{"A", "1"}, {"A", "2"}, {"B", "2"}}},
      {"self reference sees earlier value", "A=1\nA=${A}0", DotenvEntries{{"A", "1"}, {"A", "10"}}},
      {"reference name with digits and underscore", "A_1=z\nB=$A_1", DotenvEntries{{"A_1", "z"}, {"B", "z"}}},
      {"reference stops at lower case", "A=1\nB=$Axyz", DotenvEntries{{"A", "1"}, {"B", "1xyz"}}},
      {"reference in double quotes", "A=x\nB=\"$A y\"", DotenvEntries{{"A", "x"}, {"B", "x y"}}},
      {"no reference in single quotes", "A=x\nB='$A ${A}'", DotenvEntries{{"A", "x"}, {"B", "$A ${A}"}}},
      {"unquoted escaped dollar", "A=1\nB=\\$A", DotenvEntries{{"A", "1"}, {"B", "$A"}}},
      {"double quoted escaped dollar", "A=1\nB=\"\\$A \\${A}\"", DotenvEntries{{"A", "1"}, {"B", "$A ${A}"}}},
      // The backslash pair becomes one backslash first, which then escapes the dollar.
      {"double quoted backslash pair before dollar", "A=1\nB=\"\\\\$A\"", DotenvEntries{{"A", "1"}, {"B", "$A"}}},
      {"lower-case reference left as written", "a=1\nB=$a ${a}", DotenvEntries{{"a", "1"}, {"B", "$a ${a}"}}},
      {"unclosed brace left as written", "A=1\nB=${A", DotenvEntries{{"A", "1"}, {"B", "${A"}}},
      {"lone dollars left as written", "B=$ cost $\nC=${}", DotenvEntries{{"B", "$ cost $"}, {"C", "${}"}}},
      {"substituted value not rescanned", "A=\\$B\nB=1\nC=$A", DotenvEntries{{"A", "$B"}, {"B", "1"}, {"C", "$B"}}},

      // duplicates
      {"duplicates kept in order", "A=1\nB=x\nA=2", DotenvEntries{{"A", "1"}, {"B", "x"}, {"A", "2"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label) + ": " + show(c.input));
    auto got = ParseDotenv(c.input);
    // A malformed row only checks that parsing failed; the message text is checked separately
    // below.
    if (!c.want) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    // ASSERT stops this row at the first unexpected failure and prints the parser's own message
    // instead of comparing garbage.
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, *c.want);
  }
}

TEST(ParseDotenv, MalformedReportsTheLine) {
  auto got = ParseDotenv("A=1\n\nBAD-NAME=2\n");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "line 3: invalid character in name");
}

// Saves the variables a test touches and puts them back afterwards.
class EnvTest : public ::testing::Test {
 protected:
  // The names the tests below set directly or load from a file; any other variable a test touched
  // would leak into later tests.
  static constexpr const char* kVars[] = {"HTTP_PORT",          "DATABASE_URL", "MAX_CONNECTIONS",
                                          "MAX_QUESTION_TERMS", "LEXGRAPH_T_A", "LEXGRAPH_T_B"};

  // An existing value is saved, then the name is unset so each test starts with it absent. mkdtemp
  // fills in the XXXXXX suffix in place, giving every test its own empty folder.
  void SetUp() override {
    for (const char* name : kVars) {
      if (const char* v = ::getenv(name)) saved_[name] = v;
      ::unsetenv(name);
    }
    std::string tmpl = (std::filesystem::temp_directory_path() / "config_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }

  // A name with no saved value was absent before the test and is unset again, undoing whatever
  // setenv or LoadDotenv did. remove_all takes an error code so a failed cleanup reports nothing
  // instead of throwing.
  void TearDown() override {
    for (const char* name : kVars) {
      auto it = saved_.find(name);
      if (it == saved_.end()) ::unsetenv(name);
      else ::setenv(name, it->second.c_str(), 1);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Every call writes the same .env path and replaces its content, so a loop of cases can reuse
  // it.
  std::string writeEnvFile(std::string_view content) {
    auto path = dir_ / ".env";
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }

  // nullopt stands for an absent variable, which differs from one set to the empty string.
  static void setOrUnset(const char* name, const std::optional<std::string>& value) {
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }

  std::filesystem::path dir_;
  std::map<std::string, std::string> saved_;
};

TEST_F(EnvTest, GetenvTreatsEmptyAsUnset) {
  EXPECT_EQ(getenv("LEXGRAPH_T_A", "def"), "def");
  ::setenv("LEXGRAPH_T_A", "", 1);
  EXPECT_EQ(getenv("LEXGRAPH_T_A", "def"), "def");
  ::setenv("LEXGRAPH_T_A", "value", 1);
  EXPECT_EQ(getenv("LEXGRAPH_T_A", "def"), "value");
}

TEST_F(EnvTest, DefaultURLNamesLocalServerWithoutCredentials) {
  // No '@' means the URL carries no user or password part.
  std::string_view url = kDefaultDatabaseURL;
  EXPECT_TRUE(url.starts_with("postgres://"));
  EXPECT_TRUE(url.ends_with(":5432/appdb?sslmode=disable"));
  EXPECT_EQ(url.find('@'), std::string_view::npos);
}

TEST_F(EnvTest, EnvironmentAndFilePrecedence) {
  struct Case {
    std::string_view label;
    std::optional<std::string> envPort;  // nullopt: absent from the environment
    std::optional<std::string> file;     // nullopt: no .env file
    std::string wantPort;
  };
  // In "present but empty beats file, then defaults", the empty HTTP_PORT counts as present, so
  // the file may not set it. getenv then treats the empty value as unset, and Load falls back to
  // 8080.
  const Case cases[] = {
      {"nothing set, no file", std::nullopt, std::nullopt, "8080"},
      {"empty in environment, no file", "", std::nullopt, "8080"},
      {"set only in file", std::nullopt, "HTTP_PORT=9090\n", "9090"},
      {"environment beats file", "7000", "HTTP_PORT=9090\n", "7000"},
      {"present but empty beats file, then defaults", "", "HTTP_PORT=9090\n", "8080"},
      {"malformed file applies nothing", std::nullopt, "HTTP_PORT=9090\nBAD-NAME=1\n", "8080"},
      {"later definition in file wins", std::nullopt, "HTTP_PORT=1\nHTTP_PORT=2\n", "2"},
      {"file sets empty value", std::nullopt, "HTTP_PORT=\n", "8080"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case resets both names because the previous case's file may have set them.
    setOrUnset("HTTP_PORT", c.envPort);
    ::unsetenv("DATABASE_URL");
    // A missing path makes LoadDotenv fail without setting anything. Its result is ignored because
    // the missing and malformed cases fail on purpose.
    std::string path = c.file ? writeEnvFile(*c.file) : (dir_ / "missing.env").string();
    (void)LoadDotenv(path);
    Config cfg = Load();
    EXPECT_EQ(cfg.HTTPPort, c.wantPort);
    // DATABASE_URL is unset and absent from every file, so each case must see the default.
    EXPECT_EQ(cfg.DatabaseURL, kDefaultDatabaseURL);
  }
}

TEST_F(EnvTest, CountsAreReadAsGiven) {
  // Load hands back the raw text; turning it into a number is left to ParseCount.
  EXPECT_EQ(Load().MaxConnections, "");  // unset: the server derives it
  EXPECT_EQ(Load().MaxQuestionTerms, "");
  ::setenv("MAX_CONNECTIONS", "500", 1);
  ::setenv("MAX_QUESTION_TERMS", "64", 1);
  EXPECT_EQ(Load().MaxConnections, "500");
  EXPECT_EQ(Load().MaxQuestionTerms, "64");
}

TEST(ParseCount, Table) {
  struct Case {
    std::string_view input;
    std::optional<std::size_t> want;  // nullopt: refused
  };
  // Leading zeros are accepted, and the largest 64-bit value is accepted while one more is
  // refused. Signs, blanks, suffixes and exponents are refused.
  const Case cases[] = {
      {"1", 1},
      {"1000", 1000},
      {"007", 7},
      {"18446744073709551615", 18446744073709551615u},
      {"0", std::nullopt},
      {"-5", std::nullopt},
      {"+5", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"5k", std::nullopt},
      {"1e3", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"many", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParseCount("MAX_CONNECTIONS", c.input);
    if (!c.want) {
      ASSERT_FALSE(got.has_value()) << c.input;
      // The message names the setting and quotes the refused input verbatim.
      EXPECT_EQ(got.error().message(),
                "MAX_CONNECTIONS must be a whole number of at least 1, not \"" + std::string(c.input) + "\"");
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.input << ": " << got.error().message();
    EXPECT_EQ(*got, *c.want) << c.input;
  }
}

TEST_F(EnvTest, FileSuppliesDatabaseURL) {
  // The quotes keep the ':' and '@' of the URL inside the value, and the trailing comment is
  // dropped.
  ASSERT_TRUE(LoadDotenv(writeEnvFile("DATABASE_URL=\"postgres://u:p@db:5433/x\" # staging\n")));
  EXPECT_EQ(Load().DatabaseURL, "postgres://u:p@db:5433/x");
}

TEST_F(EnvTest, SubstitutionUsesFileValuesEvenWhenEnvironmentKeepsItsOwn) {
  ::setenv("HTTP_PORT", "7000", 1);
  ::setenv("LEXGRAPH_T_A", "outside", 1);
  // Substitution reads the file's own earlier HTTP_PORT, 9090, even though the environment keeps
  // 7000. LEXGRAPH_T_A exists only in the environment, so its reference is empty and B becomes
  // "9090/".
  ASSERT_TRUE(LoadDotenv(writeEnvFile("HTTP_PORT=9090\nLEXGRAPH_T_B=${HTTP_PORT}/${LEXGRAPH_T_A}\n")));
  EXPECT_STREQ(::getenv("HTTP_PORT"), "7000");
  EXPECT_STREQ(::getenv("LEXGRAPH_T_B"), "9090/");
}

TEST_F(EnvTest, UnreadableOrMissingFileSetsNothing) {
  EXPECT_FALSE(LoadDotenv((dir_ / "missing.env").string()));
  EXPECT_FALSE(LoadDotenv(dir_.string()));  // a directory opens but cannot be read
  EXPECT_EQ(::getenv("HTTP_PORT"), nullptr);
}

TEST_F(EnvTest, MalformedFileSetsNothingAndReportsFalse) {
  EXPECT_FALSE(LoadDotenv(writeEnvFile("LEXGRAPH_T_A=1\nLEXGRAPH_T_B=\"open\n")));
  EXPECT_EQ(::getenv("LEXGRAPH_T_A"), nullptr);
  EXPECT_EQ(::getenv("LEXGRAPH_T_B"), nullptr);
}

}  // namespace
}  // namespace lexgraph::config
