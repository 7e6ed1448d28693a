// Passage ranking and snippets, without a database.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/graph/repository/search_store.hpp"
#include "internal/graph/search/rank.hpp"
#include "internal/graph/search/snippet.hpp"
#include "internal/platform/text/utf8.hpp"

namespace lexgraph::graph::search {
namespace {

using repository::QuestionStats;
using repository::SearchCandidate;
using repository::SearchTerm;
using repository::TermHits;

// Turns SplitWords' byte spans, each [Begin, End), back into strings so that a test can compare
// words directly.
std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& w : SplitWords(text)) out.emplace_back(text.substr(w.Begin, w.End - w.Begin));
  return out;
}

// A joiner (hyphen, dot, slash, underscore, straight or curly apostrophe) stays inside a word only
// between two word characters. So "-edge-" loses both hyphens and "1.4.2." its last dot. Dashes,
// guillemets, parentheses and ellipses split words, and an empty text gives no words.
TEST(SplitWords, KeepsIdentifiersAndEveryScript) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"GPL-3.0, Apache-2.0; version 1.4.2.", {"GPL-3.0", "Apache-2.0", "version", "1.4.2"}},
      {"don't -edge- debian/control a_b", {"don't", "edge", "debian/control", "a_b"}},
      {"naïve café — Ünïcödé «Straße» 東京都", {"naïve", "café", "Ünïcödé", "Straße", "東京都"}},
      {"licensee’s (rights) ... --", {"licensee’s", "rights"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(words(c.text), c.want) << c.text;
  }
}

// The highlights, applied in code points to the snippet, give back the matched words.
std::vector<std::string> marked(const Snippet& s) {
  // Holds one byte offset per code point plus the text size as an end mark, so a highlight [a, b)
  // in code points maps to the bytes starts[a]..starts[b]. An empty range, or one past the last
  // code point, yields "<bad range>", which fails the comparison instead of reading out of bounds.
  std::vector<std::size_t> starts;  // byte offset of each code point, and the end
  for (std::size_t i = 0; i < s.Text.size(); i += text::DecodeUtf8(s.Text, i).len) starts.push_back(i);
  starts.push_back(s.Text.size());
  std::vector<std::string> out;
  for (const auto& [a, b] : s.Highlights) {
    if (a >= b || b >= starts.size()) {
      out.emplace_back("<bad range>");
      continue;
    }
    out.push_back(s.Text.substr(starts[a], starts[b] - starts[a]));
  }
  return out;
}

// A word is tagged with term i when it equals hits[i] exactly, and every term weighs 1. The window
// MakeSnippet chooses therefore rests only on how many distinct terms it holds.
Snippet snippetFor(std::string_view text, const std::vector<std::string>& hits, std::size_t maxBytes) {
  auto spans = SplitWords(text);
  std::vector<std::vector<int>> terms;
  for (const auto& w : spans) {
    std::string word(text.substr(w.Begin, w.End - w.Begin));
    std::vector<int> t;
    for (std::size_t i = 0; i < hits.size(); ++i) {
      if (hits[i] == word) t.push_back(static_cast<int>(i));
    }
    terms.push_back(t);
  }
  return MakeSnippet(text, spans, terms, std::vector<double>(hits.size(), 1.0), maxBytes);
}

bool validUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto c = text::DecodeUtf8(s, i);
    if (!c.valid) return false;
    i += c.len;
  }
  return true;
}

TEST(MakeSnippet, WindowsTheBestWordsWithCodePointHighlights) {
  std::string filler;
  // Each round is 14 bytes (three 2-byte é, a space, two 3-byte ∑, a space), so the 40 rounds give
  // 560 bytes. That is more than the largest window of 300, so the opening "café" can never share
  // a window with the later pair.
  for (int i = 0; i < 40; ++i) filler += "ééé ∑∑ ";  // multi-byte, no match
  const std::string text = "Le café ouvre. " + filler + "Die Straße führt zum café und zur Straße. " + filler;
  for (std::size_t maxBytes : {60u, 100u, 300u}) {
    SCOPED_TRACE(maxBytes);
    auto s = snippetFor(text, {"café", "Straße"}, maxBytes);
    EXPECT_LE(s.Text.size(), maxBytes);
    EXPECT_TRUE(validUtf8(s.Text)) << s.Text;
    // Both words together beat the lone one at the start.
    EXPECT_NE(s.Text.find("Straße führt zum café"), std::string::npos) << s.Text;
    auto got = marked(s);
    ASSERT_GE(got.size(), 2u);
    for (const auto& w : got) EXPECT_TRUE(w == "café" || w == "Straße") << w;
  }
}

TEST(MakeSnippet, EdgeCases) {
  {
    SCOPED_TRACE("no match: the start, cut at a word edge, never inside a character");
    const std::string text = "ééééé ñññññ üüüüü ööööö";
    // "ééééé" takes bytes 0 to 10. Nothing matches, so the window is the first 14 bytes, and byte
    // 14 falls inside an ñ. It is floored to 13, then pulled back to 11, where "ñññññ" starts;
    // trimming then drops the space.
    auto s = snippetFor(text, {"nothing"}, 14);
    EXPECT_EQ(s.Text, "ééééé");
    EXPECT_TRUE(s.Highlights.empty());
  }
  {
    SCOPED_TRACE("short text: all of it, trimmed");
    // The text is shorter than the window, so all of it is kept and its outer spaces are trimmed.
    // "licence" is highlighted at code points 2 to 9.
    auto s = snippetFor("  A licence.  ", {"licence"}, 300);
    EXPECT_EQ(s.Text, "A licence.");
    EXPECT_EQ(marked(s), std::vector<std::string>{"licence"});
  }
  {
    SCOPED_TRACE("a matched word longer than the window");
    const std::string longWord(500, 'x');
    // A lone word longer than maxBytes never scores in MakeSnippet. With no other match, the
    // window falls back to the start of the text and is cut before the long word, leaving "start".
    auto s = snippetFor("start " + longWord + " end", {longWord}, 100);
    EXPECT_LE(s.Text.size(), 100u);
    EXPECT_TRUE(validUtf8(s.Text));
  }
}

// Each term sits at one question position. units and titles count the units and the titles that
// hold it, and titles defaults to zero.
SearchTerm term(std::string lexeme, int position, std::int64_t units, std::int64_t titles = 0) {
  return SearchTerm{std::move(lexeme), {position}, units, titles};
}

// Only the last byte of each id is set, so ids order by that byte. order() reads that byte back to
// report the ranking.
SearchCandidate candidate(std::uint8_t id, std::uint8_t doc, std::int64_t words, std::vector<TermHits> hits,
                          std::vector<int> factTerms = {}) {
  SearchCandidate c;
  c.UnitID.bytes[15] = id;
  c.DocumentID.bytes[15] = doc;
  c.Words = words;
  c.Hits = std::move(hits);
  c.FactTerms = std::move(factTerms);
  return c;
}

std::vector<int> order(const std::vector<Ranked>& ranked, const std::vector<SearchCandidate>& cands) {
  std::vector<int> out;
  for (const auto& r : ranked) out.push_back(cands[r.Candidate].UnitID.bytes[15]);
  return out;
}

TEST(Rank, RarityCoverageAndLengthDecide) {
  QuestionStats stats;
  stats.Units = 1000;
  stats.Documents = 10;
  // "appoint" is in 3 of 1000 units, "leader" in 5 and "project" in 400. Each hit below is {term
  // index, word positions}.
  stats.Terms = {term("appoint", 1, 3), term("project", 2, 400), term("leader", 3, 5)};
  const auto weights = WeighTerms(stats);
  const std::vector<SearchCandidate> cands = {
      // A long section repeating the common word many times.
      candidate(1, 1, 2000, {{1, {1, 50, 90, 130, 170, 210, 250, 290}}}),
      // A short rule with the rare words next to each other.
      candidate(2, 2, 20, {{0, {3}}, {2, {5}}, {1, {4}}}),
      // The rare words far apart.
      candidate(3, 3, 20, {{0, {1}}, {2, {19}}, {1, {10}}}),
      // One rare word only.
      candidate(4, 4, 20, {{2, {2}}}),
  };
  auto ranked = Rank(stats, weights, {}, cands, 10, false);
  // Candidate 2 holds all three terms at positions 3, 4 and 5, which gives it proximity and full
  // coverage. Candidate 3 has the same terms at 1, 10 and 19, so its proximity is zero. Candidate
  // 1 hits only the common term, in a 2000-word unit, and comes last.
  EXPECT_EQ(order(ranked, cands), (std::vector<int>{2, 3, 4, 1}));
  EXPECT_GT(ranked[0].Score.Proximity, 0);
  EXPECT_EQ(ranked[1].Score.Proximity, 0);
  EXPECT_DOUBLE_EQ(ranked[0].Score.Coverage, 1.0);

  ranked = Rank(stats, weights, {}, cands, 2, false);
  EXPECT_EQ(order(ranked, cands), (std::vector<int>{2, 3})) << "the limit keeps the best";
}

TEST(Rank, TitlesFactsTiesAndSpread) {
  QuestionStats stats;
  stats.Units = 100;
  stats.Documents = 20;
  // "mit" is in no unit but in one title. "licens" is in 50 units and 5 titles.
  stats.Terms = {term("mit", 1, 0, 1), term("warranti", 2, 10, 0), term("licens", 3, 50, 5)};
  const auto weights = WeighTerms(stats);
  std::vector<SearchCandidate> cands = {
      candidate(9, 1, 30, {{1, {4}}}),
      candidate(3, 2, 30, {{1, {4}}}),
      candidate(5, 2, 30, {{1, {4}}}),
      candidate(7, 3, 30, {{1, {4}}}, {1}),
  };
  // Equal text scores: the fact, then unit ids.
  auto ranked = Rank(stats, weights, {}, cands, 10, false);
  // Every candidate hits term 1 once at position 4 in a 30-word unit, so their text scores are
  // equal. Unit 7 leads through its fact on term 1; the rest follow by id byte.
  EXPECT_EQ(order(ranked, cands), (std::vector<int>{7, 3, 5, 9}));
  EXPECT_GT(ranked[0].Score.Facts, 0);

  // Naming document 1 by its title lifts its unit above the one with a fact.
  std::vector<TitleMatch> titles = {{cands[0].DocumentID, "MIT License", {0, 2}, 2}};
  auto titled = WeighTitles(stats, weights, titles);
  ASSERT_EQ(titled.size(), 1u);
  EXPECT_EQ(NamedDocuments(titled).size(), 1u);
  // One plain word of a title does not name it, however rare.
  std::vector<TitleMatch> oneWord = {{cands[0].DocumentID, "MIT", {0}, 1}};
  EXPECT_TRUE(NamedDocuments(WeighTitles(stats, weights, oneWord)).empty());
  ranked = Rank(stats, weights, titled, cands, 10, false);
  EXPECT_EQ(order(ranked, cands), (std::vector<int>{9, 7, 3, 5}));

  // Spread: every document's best before any document's second.
  ranked = Rank(stats, weights, {}, cands, 3, true);
  // With a limit of 3, documents 3, 2 and 1 each give their best unit. Unit 5, document 2's
  // second, does not make it.
  EXPECT_EQ(order(ranked, cands), (std::vector<int>{7, 3, 9}));
}

TEST(LexemeQuery, QuotesEveryLexeme) {
  EXPECT_EQ(repository::LexemeQuery({}, '|'), "");
  // Each lexeme is wrapped in single quotes, with embedded quotes and backslashes doubled, and the
  // joining character is left as is inside the quotes. The quoted lexemes are joined by the
  // operator with spaces around it; an empty list gives an empty string.
  EXPECT_EQ(repository::LexemeQuery({"gpl3", "o'neil", "a\\b", "x|y"}, '|'), R"('gpl3' | 'o''neil' | 'a\\b' | 'x|y')");
  EXPECT_EQ(repository::LexemeQuery({"educ", "right"}, '&'), "'educ' & 'right'");
}

}  // namespace
}  // namespace lexgraph::graph::search
