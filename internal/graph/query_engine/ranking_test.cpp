/*
 * Checks the ranking code against exact float results, compared bit for bit. Helpers build triples
 * whose IDs differ only in the last byte, and stars that carry nothing but a list of matching
 * triples. The relevance cases vary one factor at a time: names, case, short and repeated words,
 * punctuation and stop words. The ranking tests cover merging by ID, star weights and their floor,
 * negative totals, the ten-answer cut and tie order. The snippet cases put a name at the window
 * edges and next to multi-byte characters.
 */
#include "internal/graph/query_engine/ranking.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <iomanip>
#include <string>
#include <vector>

namespace lexgraph::graph::query_engine {
namespace {

using repository::QueryStar;

// Only byte 15 is set, so each distinct n yields a distinct ID.
uuid::Uuid id(std::uint8_t n) {
  uuid::Uuid u;
  u.bytes[15] = n;
  return u;
}

TripleView view(std::uint8_t n, std::string subject, std::string relation, std::string object, std::string unitText,
                float tfidf = 0) {
  TripleView v;
  v.ID = id(n);
  // Offset by 100 so unit IDs never equal the triple IDs used here; for n = 1 it is 101, which
  // ends the printed unit ID as 65.
  v.UnitID = id(static_cast<std::uint8_t>(n + 100));
  v.DocRef = "law " + std::to_string(n);
  v.TfIdf = tfidf;
  v.SubjectName = std::move(subject);
  v.RelationName = std::move(relation);
  v.ObjectName = std::move(object);
  v.UnitText = std::move(unitText);
  return v;
}

// Only MatchingTriples is set; the candidate lists keep their defaults.
QueryStar star(std::optional<std::vector<TripleView>> triples) {
  QueryStar s;
  s.MatchingTriples = std::move(triples);
  return s;
}

// Float results are checked bit for bit: "close enough" would hide a widened or fused step.
testing::AssertionResult sameBits(float got, float want) {
  if (std::bit_cast<std::uint32_t>(got) == std::bit_cast<std::uint32_t>(want)) return testing::AssertionSuccess();
  return testing::AssertionFailure() << std::setprecision(9) << got << " is not " << want;
}

// Five question words; the unit text holds "near" and "schools" but no other of them.
const std::string kQuestion = "Driving prohibits parking near schools";
const std::string kUnitText = "Stopping near schools is restricted.";

TEST(CalculateRelevanceScore, NamesAndWordCoverage) {
  struct Case {
    const char* name;
    TripleView v;
    std::string question;
    float want;
  };
  // In 'see article 5', 'art' counts as a substring of 'article', giving 0.3. In 'an ox ran' only
  // 'ran' is longer than two bytes, yet the share still divides by 3. 'fine? fine' keeps the
  // question mark, so only one of its two words is found.
  const std::vector<Case> cases = {
      {"all three names and 2 of 5 words", view(1, "driving", "prohibits", "parking", kUnitText), kQuestion, 1.08f},
      {"names matched ignoring case", view(1, "DRIVING", "Prohibits", "parKing", "none"), kQuestion,
       0.3f + 0.4f + 0.3f},
      {"subject only", view(1, "driving", "requires", "helmets", "none"), kQuestion, 0.3f},
      {"object only", view(1, "cycling", "requires", "parking", "none"), kQuestion, 0.3f},
      {"names are substrings, not words", view(1, "art", "requires", "xyz", "none"), "see article 5", 0.3f},
      {"nothing matches", view(1, "cycling", "requires", "helmets", "none"), kQuestion, 0.1f},
      {"empty question", view(1, "cycling", "requires", "helmets", "anything"), "", 0.1f},
      {"empty relation name is always contained", view(1, "cycling", "", "helmets", "none"), kQuestion, 0.4f},
      {"empty relation name with subject", view(1, "driving", "", "helmets", "none"), kQuestion, 0.3f + 0.4f},
      {"words of two bytes or less never count", view(1, "x1", "x2", "x3", "an ox ran"), "an ox ran",
       1.0f / 3.0f * 0.2f},
      {"repeated words count each time", view(1, "x1", "x2", "x3", "the fine"), "fine fine money", 2.0f / 3.0f * 0.2f},
      {"punctuation stays on question words", view(1, "x1", "x2", "x3", "a fine here"), "fine? fine",
       1.0f / 2.0f * 0.2f},
      {"stop words count as question words", view(1, "x1", "x2", "x3", "what the"), "what the", 2.0f / 2.0f * 0.2f},
      {"unit text matched ignoring case", view(1, "x1", "x2", "x3", "\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9",
       1.0f * 0.2f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(sameBits(calculateRelevanceScore(c.v, c.question), c.want));
  }
}

// The worked triple matches all three names and 2 of 5 words, so its relevance is 1.08 and its
// total is (0.5 * 0.2 + 1.08 + 0.1) * weight.
TEST(CombineAndRankResults, WorkedExampleScoresPerStar) {
  const auto worked = view(1, "driving", "prohibits", "parking", kUnitText, 0.5f);
  const auto other = view(2, "cycling", "requires", "helmets", "none", 0.0f);

  std::vector<QueryStar> atZero = {star(std::vector{worked})};
  auto answers = combineAndRankResults(atZero, kQuestion);
  ASSERT_TRUE(answers.has_value());
  ASSERT_EQ(answers->size(), 1u);
  EXPECT_TRUE(sameBits((*answers)[0].Score, 1.2800001f));

  // Placed second, the worked triple gets weight 0.9, so 1.28 * 0.9 = 1.1520001. That still ranks
  // above the other triple's 0.2.
  std::vector<QueryStar> atOne = {star(std::vector{other}), star(std::vector{worked})};
  answers = combineAndRankResults(atOne, kQuestion);
  ASSERT_TRUE(answers.has_value());
  ASSERT_EQ(answers->size(), 2u);
  EXPECT_EQ((*answers)[0].DocRef, "law 1");
  EXPECT_TRUE(sameBits((*answers)[0].Score, 1.1520001f));
  // (0 * 0.2 + 0.1 + 0.1) * 1
  EXPECT_TRUE(sameBits((*answers)[1].Score, 0.2f));
}

// The same ID shows up in stars 0 and 2, with a star without a list between them. The single
// answer keeps the DocRef, unit and Context of the first view.
TEST(CombineAndRankResults, OneAnswerPerTripleFromItsFirstView) {
  auto first = view(1, "driving", "prohibits", "parking", kUnitText, 0.5f);
  first.Context = "first context";
  auto again = first;
  again.DocRef = "seen later";
  again.Context = std::nullopt;

  std::vector<QueryStar> stars = {star(std::vector{first}), star(std::nullopt), star(std::vector{again})};
  const auto answers = combineAndRankResults(stars, kQuestion);
  ASSERT_TRUE(answers.has_value());
  ASSERT_EQ(answers->size(), 1u);
  const Answer& a = (*answers)[0];
  EXPECT_EQ(a.DocRef, "law 1");
  // id(101); 101 is 0x65, hence the final 65.
  EXPECT_EQ(a.UnitID, "00000000-0000-0000-0000-000000000065");
  EXPECT_EQ(a.Context, std::optional<std::string>("first context"));
  EXPECT_EQ(a.Snippet, kUnitText);
  EXPECT_TRUE(sameBits(a.Score, 1.2800001f));

  // Met first in the weaker star, the triple still gets its best weight.
  std::vector<QueryStar> reversed = {star(std::vector<TripleView>{}), star(std::vector{again}),
                                     star(std::vector{first})};
  // The empty list still occupies index 0, so 'again' is weighed 0.9 and 'first' 0.8. The copy in
  // star 1 is seen first and gives the DocRef, and 1.28 * 0.9 is the larger score.
  const auto best = combineAndRankResults(reversed, kQuestion);
  ASSERT_TRUE(best.has_value());
  ASSERT_EQ(best->size(), 1u);
  EXPECT_EQ((*best)[0].DocRef, "seen later");
  EXPECT_TRUE(sameBits((*best)[0].Score, 1.1520001f));
}

// TfIdf -10 gives -2 + 0.1 + 0.1 = -1.8 in both stars, which never beats the slot's starting 0.
TEST(CombineAndRankResults, ScoresThatNeverBeatZeroStayZero) {
  const auto negative = view(1, "x1", "x2", "x3", "none", -10.0f);
  std::vector<QueryStar> stars = {star(std::vector{negative}), star(std::vector{negative})};
  const auto answers = combineAndRankResults(stars, kQuestion);
  ASSERT_TRUE(answers.has_value());
  ASSERT_EQ(answers->size(), 1u);
  EXPECT_TRUE(sameBits((*answers)[0].Score, 0.0f));
}

TEST(CombineAndRankResults, StarWeightHasAFloor) {
  // Index 10 would give weight 0 without the floor, and no score would be stored at all.
  std::vector<QueryStar> stars(11, star(std::nullopt));
  stars[10] = star(std::vector{view(1, "x1", "x2", "x3", "none", 0.0f)});
  const auto answers = combineAndRankResults(stars, kQuestion);
  ASSERT_TRUE(answers.has_value());
  // Relevance 0.1, since nothing matches, plus 0.1, times the floored weight 0.1.
  EXPECT_TRUE(sameBits((*answers)[0].Score, (0.1f + 0.1f) * 0.1f));
}

TEST(CombineAndRankResults, KeepsTheTenBestInStableOrder) {
  std::vector<TripleView> triples;
  for (std::uint8_t n = 1; n <= 11; ++n) {
    // Triples 3 and 4 tie; everything else rises with n.
    const float tfidf = n == 4 ? 0.3f : static_cast<float>(n) / 10.0f;
    triples.push_back(view(n, "x1", "x2", "x3", "none", tfidf));
  }
  std::vector<QueryStar> stars = {star(triples)};
  const auto answers = combineAndRankResults(stars, kQuestion);
  ASSERT_TRUE(answers.has_value());
  std::vector<std::string> refs;
  for (const auto& a : *answers) refs.push_back(a.DocRef);
  // Eleven triples, so law 1, with the lowest TfIdf 0.1, is cut. Law 3 and law 4 both have 0.3 and
  // stay in input order.
  EXPECT_EQ(refs, (std::vector<std::string>{"law 11", "law 10", "law 9", "law 8", "law 7", "law 6", "law 5", "law 3",
                                            "law 4", "law 2"}));
  for (std::size_t i = 1; i < answers->size(); ++i) EXPECT_GE((*answers)[i - 1].Score, (*answers)[i].Score);
}

// Forty equal scores: after the single higher one, only the first nine tied triples fit, and they
// must come in input order.
TEST(CombineAndRankResults, TiesKeepFirstSeenOrder) {
  std::vector<TripleView> tied;
  for (std::uint8_t n = 1; n <= 40; ++n) tied.push_back(view(n, "x1", "x2", "x3", "none", 0.25f));
  // A higher-scored triple at the end must still come first.
  tied.push_back(view(41, "x1", "x2", "x3", "none", 0.5f));
  std::vector<QueryStar> stars = {star(tied)};
  const auto answers = combineAndRankResults(stars, kQuestion);
  ASSERT_TRUE(answers.has_value());
  std::vector<std::string> refs;
  for (const auto& a : *answers) refs.push_back(a.DocRef);
  EXPECT_EQ(refs, (std::vector<std::string>{"law 41", "law 1", "law 2", "law 3", "law 4", "law 5", "law 6", "law 7",
                                            "law 8", "law 9"}));
}

TEST(CombineAndRankResults, AbsentWithoutTriples) {
  // No stars, a star without a list and a star with an empty list each yield nullopt.
  EXPECT_FALSE(combineAndRankResults({}, kQuestion).has_value());
  std::vector<QueryStar> empty = {star(std::nullopt), star(std::vector<TripleView>{})};
  EXPECT_FALSE(combineAndRankResults(empty, kQuestion).has_value());
}

std::string rep(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// The window runs 50 bytes before the name to 150 after it, clamped to the text and to character
// boundaries, with an ellipsis on each cut side.
TEST(GenerateSnippet, WindowsAroundTheSubjectOrObject) {
  const std::string x200 = rep("x", 200);
  const std::string at50 = rep("x", 50) + "fine" + rep("y", 300);
  const std::string at51 = rep("x", 51) + "fine" + rep("y", 300);
  const std::string endExact = rep("x", 100) + "fine" + rep("y", 150);
  const std::string endOneMore = rep("x", 100) + "fine" + rep("y", 151);
  // é covers bytes 49-50, so the window start 50 is inside it; € covers 253-255 around end 254.
  const std::string cutChars =
      rep("x", 49) + "\xC3\xA9" + rep("x", 49) + "fine" + rep("y", 149) + "\xE2\x82\xAC" + rep("y", 50);
  // € covers bytes 199-201 around the fallback cut at 200.
  const std::string cutFallback = rep("x", 199) + "\xE2\x82\xAC" + rep("y", 50);
  // İ is 2 bytes and lower-cases to 1, so the lower-cased text is shorter.
  const std::string shrinks = rep("\xC4\xB0", 60) + "fine" + rep("y", 300);
  // Ⱥ is 2 bytes and lower-cases to 3, so positions in the lower-cased text run past the end.
  const std::string grows = rep("\xC8\xBA", 300) + "fine";

  struct Case {
    const char* name;
    std::string subject;
    std::string object;
    std::string text;
    std::string want;
  };
  // 'match at 50' gives start 0 and end 50 + 4 + 150 = 204, so there is no leading ellipsis.
  // 'subject before object' finds 'yyy' at 55, giving 5 to 208. In cutChars the start 50 moves up
  // to 51 and the end 254 down to 253. In shrinks the lowered hit at 60 maps to stored 120, so the
  // window is 70 to 274. In grows the lowered hit at 900 maps to stored 600, and the end 754
  // clamps to 604.
  const std::vector<Case> cases = {
      {"200 bytes whole", "fine", "fee", x200, x200},
      {"short text whole", "absent", "", "a fine", "a fine"},
      {"201 bytes without names", "fine", "fee", x200 + "z", x200 + "..."},
      {"empty names fall back", "", "", x200 + "fine", x200 + "..."},
      {"match at 50", "fine", "", at50, at50.substr(0, 204) + "..."},
      {"match at 51", "fine", "", at51, "..." + at51.substr(1, 204) + "..."},
      {"end reaches the text end", "fine", "", endExact, "..." + endExact.substr(50)},
      {"end one byte short of it", "fine", "", endOneMore, "..." + endOneMore.substr(50, 204) + "..."},
      {"object when subject absent", "absent", "fine", at51, "..." + at51.substr(1, 204) + "..."},
      {"object when subject empty", "", "fine", at51, "..." + at51.substr(1, 204) + "..."},
      {"subject before object", "yyy", "fine", at51, "..." + at51.substr(5, 203) + "..."},
      {"found ignoring case, shown as stored", "FINE", "", rep("x", 60) + "Fine" + rep("y", 300),
       "..." + rep("x", 50) + "Fine" + rep("y", 150) + "..."},
      {"no character cut in half", "fine", "", cutChars, "..." + cutChars.substr(51, 202) + "..."},
      {"fallback cut before a character", "absent", "", cutFallback, rep("x", 199) + "..."},
      {"shorter lower-case text", "fine", "", shrinks, "..." + shrinks.substr(70, 204) + "..."},
      {"longer lower-case text", "fine", "", grows, "..." + grows.substr(550)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The relation name plays no part in the snippet; only subject and object are searched.
    TripleView v = view(1, c.subject, "rel", c.object, c.text);
    EXPECT_EQ(generateSnippet(v), c.want);
  }
}

}  // namespace
}  // namespace lexgraph::graph::query_engine
