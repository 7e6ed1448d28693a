/*
 * Tests matchPatterns on lower-cased text against the fixed table, whose patterns are numbered 1–5
 * for prohibitions, 6–8 for requirements, 9–11 for penalties and 12–14 for applications. The table
 * cases compare the whole match list. Other tests check the title as subject, which bytes the
 * white-space class takes, and how non-ASCII text cuts a run. They also check that each pattern
 * matches under its own number and that time grows linearly with the text.
 */
#include "internal/graph/ingestion/patterns.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/text/text.hpp"

namespace lexgraph::graph::ingestion {

// Lets gtest print a match as a tuple in failure messages.
void PrintTo(const PatternMatch& m, std::ostream* os) {
  *os << "(" << m.pattern << ", " << m.relation << ", \"" << m.subject << "\", \"" << m.object << "\")";
}

namespace {

using Matches = std::vector<PatternMatch>;

constexpr std::string_view kTitle = "Labour Code";

struct MatchCase {
  std::string_view name;
  std::string_view text;  // as stored; lower-cased before matching, as ingestion does
  Matches want;
};

// The text is lower-cased here as ingestion does, but the title is passed as stored because
// matchPatterns lower-cases it.
void expectMatches(const std::vector<MatchCase>& cases, std::string_view title) {
  for (const MatchCase& c : cases) {
    EXPECT_EQ(matchPatterns(text::ToLower(c.text), title), c.want) << c.name;
  }
}

// "This law applies to all employers" hits pattern 12 with subject "this law", and also pattern
// 14, whose fixed "this" leaves "law". The accented é is outside [a-zA-Z\s], so the subject run
// restarts after it and trims to "owners". Duplicate matches are not merged.
TEST(MatchPatterns, StatementsFromUnitText) {
  expectMatches(
      {
          {"case of the words is ignored; requirement patterns in table order",
           "The Employer MUST pay wages. Workers shall comply.",
           {{7, "requires", "the employer", "pay wages"}, {8, "requires", "workers", "comply"}}},
          {"one sentence feeds two application patterns",
           "This law applies to all employers.",
           {{12, "applies_to", "this law", "all employers"}, {14, "applies_to", "law", "all employers"}}},
          {"amount keeps its currency word",
           "A fine of 5,000,000 VND for late payment.",
           {{9, "penalizes", "5,000,000 vnd", "late payment"}}},
          {"greedy subject takes the optional words; object keeps its full stop",
           "Violators shall be punished by a fine of 200 dollars.",
           {{8, "requires", "violators", "be punished by a fine of"},
            {11, "penalizes", "violators shall be", "a fine of 200 dollars."}}},
          {"greedy subject spans the first fixed word",
           "the buyer requires the seller requires delivery",
           {{6, "requires", "the buyer requires the seller", "delivery"}}},
          {"accented letter ends the subject run",
           "Café owners must register.",
           {{7, "requires", "owners", "register"}}},
          {"repeated statements are all kept",
           "a must b. a must b.",
           {{7, "requires", "a", "b"}, {7, "requires", "a", "b"}}},
          {"subject that trims to nothing is skipped", ".  must pay", {}},
          {"no pattern", "Article 5 sets out definitions.", {}},
          {"empty text", "", {}},
      },
      kTitle);
}

// Prohibition patterns capture only the object and take the trimmed, lower-cased title as subject;
// the same sentence can also match a requirement pattern with a subject of its own.
TEST(MatchPatterns, ProhibitionsTakeTheTitleAsSubject) {
  expectMatches(
      {
          {"title lower-cased",
           "Smoking is prohibited in the workplace.",
           {{1, "prohibits", "labour code", "smoking"}}},
          {"negated requirement also reads as a requirement",
           "Alcohol shall not be sold.",
           {{4, "prohibits", "labour code", "alcohol"}, {8, "requires", "alcohol", "not be sold"}}},
          {"no ... shall",
           "No person shall smoke here.",
           {{5, "prohibits", "labour code", "person"}, {8, "requires", "no person", "smoke here"}}},
          {"captured text that trims to nothing is skipped", ".  is banned", {}},
      },
      kTitle);

  // Unicode lower-casing and White_Space trimming of the title (U+00A0 is White_Space).
  EXPECT_EQ(matchPatterns("gambling is forbidden.", " \u00c9TAT Law\u00a0"),
            (Matches{{2, "prohibits", "\u00e9tat law", "gambling"}}));

  // Without a usable title the prohibitions have no subject; other patterns still run.
  for (std::string_view title : {"", " \t\u3000"}) {
    // Both titles trim to nothing (U+3000 is Unicode white space), so "smoking is banned" yields
    // no match and only pattern 7 remains.
    EXPECT_EQ(matchPatterns("smoking is banned. workers must comply.", title),
              (Matches{{7, "requires", "workers", "comply"}}))
        << "title \"" << title << "\"";
  }
}

// RE2's \s covers tab, newline, form feed, carriage return and space. Vertical tab and the two
// Unicode spaces stop the subject run just before " must", which leaves nothing to capture.
TEST(MatchPatterns, WhiteSpaceClassIsTheFiveAsciiCharacters) {
  const Matches found{{7, "requires", "workers", "comply"}};
  const struct {
    std::string_view separator;
    bool inClass;
  } cases[] = {
      {"\t", true}, {"\n", true},  {"\f", true},      {"\r", true},
      {" ", true},  {"\v", false}, {"\u00a0", false}, {"\u2003", false},
  };
  for (const auto& c : cases) {
    // The separator sits right before " must", so the subject run must cross it.
    const std::string unitText = "workers" + std::string(c.separator) + " must comply";
    // Prints the separator's first byte, which is the lead byte for the multi-byte separators.
    EXPECT_EQ(matchPatterns(unitText, kTitle), c.inClass ? found : Matches{})
        << "separator byte " << static_cast<int>(static_cast<unsigned char>(c.separator[0]));
  }
}

// Non-ASCII bytes are outside the letter class. In "động must" the run before " must" is only
// "ng", and the em dash ends the object at "receive wages".
TEST(MatchPatterns, MultiByteTextCutsAtNonAsciiCharacters) {
  expectMatches(
      {
          {"Vietnamese: only the ASCII tail of the last word before must",
           "Người lao động must receive wages \u2014 số 5",
           {{7, "requires", "ng", "receive wages"}}},
          {"CJK around an English clause",
           "\u89c4\u5b9a\uff1athe seller must deliver \u8d27\u7269\u3002",
           {{7, "requires", "the seller", "deliver"}}},
      },
      kTitle);
}

// Sentence i must yield a match numbered i + 1 that carries its list's relation. Other patterns
// may match as well, so the match is searched for rather than the list compared whole; the
// static_assert keeps the list as long as the table.
TEST(MatchPatterns, EveryPatternCompilesUnderItsNumberAndRelation) {
  const struct {
    std::string_view text;
    std::string_view relation;
  } sentences[] = {
      {"x is prohibited.", "prohibits"},
      {"x is forbidden.", "prohibits"},
      {"x is banned.", "prohibits"},
      {"x shall not be.", "prohibits"},
      {"no x shall.", "prohibits"},
      {"x requires y.", "requires"},
      {"x must y.", "requires"},
      {"x shall y.", "requires"},
      {"fine of 1 dong for y.", "penalizes"},
      {"penalty of 2 dollar for y.", "penalizes"},
      {"x punished by y.", "penalizes"},
      {"x applies to y.", "applies_to"},
      {"x covers y.", "applies_to"},
      {"this x applies to y.", "applies_to"},
  };
  static_assert(std::size(sentences) == patternCount);
  for (std::size_t i = 0; i < patternCount; ++i) {
    const Matches got = matchPatterns(sentences[i].text, kTitle);
    const auto it = std::ranges::find(got, i + 1, &PatternMatch::pattern);
    ASSERT_NE(it, got.end()) << "pattern " << i + 1 << " on \"" << sentences[i].text << "\"";
    EXPECT_EQ(it->relation, sentences[i].relation) << "pattern " << i + 1;
  }
}

// Wall time in seconds of one matchPatterns call, measured on the steady clock.
double secondsFor(std::string_view text) {
  const auto start = std::chrono::steady_clock::now();
  const Matches got = matchPatterns(text, kTitle);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return took.count();
}

// Appends whole units until the size is reached, so the text can exceed size by less than one
// unit; the reserve covers that.
std::string repeatTo(std::string_view unit, std::size_t size) {
  std::string s;
  s.reserve(size + unit.size());
  while (s.size() < size) s += unit;
  return s;
}

// The bound is relative to the small text's time. If the small text's best is 2 ms, the large one
// must take under 20 ms; the 0.1 ms floor stops a near-zero small time from making the bound
// impossible to meet.
TEST(MatchPatterns, TimeGrowsLinearlyWithTheText) {
  // Long runs without any fixed word are what a backtracking matcher is quadratic on;
  // the second text checks that many matches cost no more than their number.
  const struct {
    std::string_view unit;
    std::size_t size;
  } cases[] = {
      {"lorem ipsum dolor ", 256 * 1024},
      {"the seller must deliver goods. ", 32 * 1024},
  };
  for (const auto& c : cases) {
    const std::string smallText = repeatTo(c.unit, c.size);
    const std::string largeText = repeatTo(c.unit, 4 * c.size);
    // Alternate the two so that load from other processes falls on both; keep the best of each.
    double small = 1e9;
    double large = 1e9;
    for (int run = 0; run < 5; ++run) {
      small = std::min(small, secondsFor(smallText));
      large = std::min(large, secondsFor(largeText));
    }
    // Quadratic matching would take 16 times as long; the many matches' memory alone costs
    // more than 4 times under load from parallel tests, so the bound sits between.
    EXPECT_LT(large, 10 * std::max(small, 1e-4))
        << "\"" << c.unit << "\": " << small << " s, four times the text " << large << " s";
  }
}

}  // namespace
}  // namespace lexgraph::graph::ingestion
