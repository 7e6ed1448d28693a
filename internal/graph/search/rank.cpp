#include "internal/graph/search/rank.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <map>
#include <string_view>

#include "internal/platform/text/ascii.hpp"

namespace lexgraph::graph::search {
namespace {

// BM25's usual constants: term frequency saturates quickly, and length counts for most of
// its weight, so that a long section repeating a common word does not beat a short rule.
constexpr double kK1 = 1.2;
constexpr double kB = 0.75;
// Share of the text score that depends on covering the question's weight.
constexpr double kCoverage = 0.5;
// Question words this close in the question count as a phrase; in the unit, the bonus
// falls with distance and stops past kNear words.
constexpr int kQuestionSpan = 3;
constexpr int kNear = 8;
constexpr double kProximity = 0.5;
// Below naming, a title's weight counts this many times.
constexpr double kTitle = 0.5;
// A document counts as named when its title words weigh this much (and are more than one
// plain word).
constexpr double kNamed = 1.5;
constexpr double kFacts = 0.25;
// Within a named document, the words that named it count this much.
constexpr double kNaming = 0.3;

double idf(std::int64_t total, std::int64_t holding) {
  const double n = static_cast<double>(std::max<std::int64_t>(total, holding));
  const double df = static_cast<double>(holding);
  return std::log(1.0 + (n - df + 0.5) / (df + 0.5));
}

// Smallest distance between an occurrence of a and one of b.
int closest(const std::vector<int>& a, const std::vector<int>& b) {
  int best = -1;
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    const int d = std::abs(a[i] - b[j]);
    if (best < 0 || d < best) best = d;
    if (a[i] < b[j]) {
      ++i;
    } else {
      ++j;
    }
  }
  return best;
}

bool isIdentifier(std::string_view lexeme) {
  const bool letter = std::any_of(lexeme.begin(), lexeme.end(), text::IsAsciiLetter);
  const bool digit = std::any_of(lexeme.begin(), lexeme.end(), [](char c) { return c >= '0' && c <= '9'; });
  return letter && digit;
}

bool nearInQuestion(const std::vector<int>& a, const std::vector<int>& b) {
  const int d = closest(a, b);
  return d > 0 && d <= kQuestionSpan;
}

}  // namespace

TermWeights WeighTerms(const QuestionStats& stats) {
  TermWeights w;
  for (const auto& t : stats.Terms) {
    w.Units.push_back(t.Units > 0 ? idf(stats.Units, t.Units) : 0.0);
    w.Titles.push_back(t.Titles > 0 ? idf(stats.Documents, t.Titles) : 0.0);
  }
  return w;
}

std::vector<NamedDocument> WeighTitles(const QuestionStats& stats, const TermWeights& weights,
                                       const std::vector<TitleMatch>& titles) {
  std::vector<NamedDocument> out;
  for (const auto& m : titles) {
    double matched = 0;
    bool identifier = false;
    for (int t : m.Terms) {
      if (t < 0 || static_cast<std::size_t>(t) >= weights.Titles.size()) continue;
      matched += weights.Titles[static_cast<std::size_t>(t)];
      identifier = identifier || isIdentifier(stats.Terms[static_cast<std::size_t>(t)].Lexeme);
    }
    // The rarer title words the question names, and the more of the title: "rights" alone
    // does not name a declaration of human rights, "MIT licence" names the MIT License.
    const double share =
        m.TitleTerms > 0 ? static_cast<double>(m.Terms.size()) / static_cast<double>(m.TitleTerms) : 0.0;
    const double weight = matched * std::min(1.0, share);
    if (weight <= 0) continue;
    // One plain word is too weak to name a document by ("artistic work" is no Artistic
    // License); two title words or an identifier such as GPL-3 or CC0 are not.
    const bool named = weight >= kNamed && (m.Terms.size() >= 2 || identifier);
    out.push_back(NamedDocument{m.DocumentID, m.Title, weight, named, m.Terms});
  }
  std::sort(out.begin(), out.end(), [](const NamedDocument& a, const NamedDocument& b) {
    if (a.Weight != b.Weight) return a.Weight > b.Weight;
    return a.DocumentID.bytes < b.DocumentID.bytes;
  });
  return out;
}

std::vector<NamedDocument> NamedDocuments(const std::vector<NamedDocument>& titled) {
  std::vector<NamedDocument> out;
  for (const auto& d : titled) {
    if (d.Named) out.push_back(d);
  }
  return out;
}

std::vector<Ranked> Rank(const QuestionStats& stats, const TermWeights& weights,
                         const std::vector<NamedDocument>& titled, const std::vector<SearchCandidate>& candidates,
                         std::size_t limit, bool spread) {
  const std::size_t termCount = stats.Terms.size();
  double words = 0;
  for (const auto& c : candidates) words += static_cast<double>(std::max<std::int64_t>(c.Words, 1));
  const double avgWords = candidates.empty() ? 1.0 : words / static_cast<double>(candidates.size());

  std::vector<Ranked> ranked;
  ranked.reserve(candidates.size());
  std::vector<bool> named(candidates.size());
  for (std::size_t ci = 0; ci < candidates.size(); ++ci) {
    const SearchCandidate& c = candidates[ci];
    Signals s;
    // Within a document the question names, the words that named it say little about
    // which of its passages answers: its units are told apart by the other words.
    std::vector<bool> naming(termCount);
    for (const auto& d : titled) {
      if (d.DocumentID != c.DocumentID) continue;
      s.Title = d.Weight;
      named[ci] = d.Named;
      if (d.Named) {
        for (int t : d.Terms) {
          if (t >= 0 && static_cast<std::size_t>(t) < termCount) naming[static_cast<std::size_t>(t)] = true;
        }
      }
      break;
    }
    const auto counts = [&](int t) { return t >= 0 && static_cast<std::size_t>(t) < termCount; };
    const auto weightOf = [&](std::size_t t) { return weights.Units[t] * (naming[t] ? kNaming : 1.0); };
    double asked = 0;
    for (std::size_t t = 0; t < termCount; ++t) asked += weightOf(t);
    const double lengthNorm = 1.0 - kB + kB * static_cast<double>(std::max<std::int64_t>(c.Words, 1)) / avgWords;
    double bm25 = 0;
    double matched = 0;
    for (const auto& h : c.Hits) {
      if (!counts(h.Term)) continue;
      const double w = weightOf(static_cast<std::size_t>(h.Term));
      const double tf = static_cast<double>(std::max<std::size_t>(h.Positions.size(), 1));
      bm25 += w * tf * (kK1 + 1.0) / (tf + kK1 * lengthNorm);
      matched += w;
    }
    s.Coverage = asked > 0 ? matched / asked : 0;
    s.Text = bm25 * (1.0 - kCoverage + kCoverage * s.Coverage);
    for (std::size_t a = 0; a < c.Hits.size(); ++a) {
      for (std::size_t b = a + 1; b < c.Hits.size(); ++b) {
        if (!counts(c.Hits[a].Term) || !counts(c.Hits[b].Term)) continue;
        const auto ta = static_cast<std::size_t>(c.Hits[a].Term);
        const auto tb = static_cast<std::size_t>(c.Hits[b].Term);
        if (!nearInQuestion(stats.Terms[ta].Positions, stats.Terms[tb].Positions)) continue;
        const int d = closest(c.Hits[a].Positions, c.Hits[b].Positions);
        if (d <= 0 || d > kNear) continue;
        s.Proximity += kProximity * std::min(weightOf(ta), weightOf(tb)) / static_cast<double>(d);
      }
    }
    std::vector<bool> counted(termCount);
    for (int t : c.FactTerms) {
      if (t < 0 || static_cast<std::size_t>(t) >= termCount || counted[static_cast<std::size_t>(t)]) continue;
      counted[static_cast<std::size_t>(t)] = true;
      s.Facts += kFacts * weights.Units[static_cast<std::size_t>(t)];
    }
    ranked.push_back(Ranked{ci, s});
  }
  // A document the question names lifts its units by as much as the best text score, in
  // proportion to how fully it is named, so that its best passages come before any other
  // document's; a title word that does not name a document adds only a little.
  double topText = 0;
  for (const auto& r : ranked) topText = std::max(topText, r.Score.Text + r.Score.Proximity);
  double topTitle = 0;
  for (const auto& d : titled) {
    if (d.Named) topTitle = std::max(topTitle, d.Weight);
  }
  for (auto& r : ranked) {
    Signals& s = r.Score;
    if (named[r.Candidate]) {
      s.Title = topText * s.Title / topTitle;
    } else {
      s.Title *= kTitle;
    }
    s.Total = s.Text + s.Proximity + s.Title + s.Facts;
  }

  const auto better = [&](const Ranked& a, const Ranked& b) {
    if (a.Score.Total != b.Score.Total) return a.Score.Total > b.Score.Total;
    return candidates[a.Candidate].UnitID.bytes < candidates[b.Candidate].UnitID.bytes;
  };
  std::sort(ranked.begin(), ranked.end(), better);
  if (spread) {
    // Round by round: the best remaining unit of each document, in score order.
    std::map<std::array<std::uint8_t, 16>, int> taken;
    std::vector<std::pair<int, std::size_t>> order;  // (round, rank)
    order.reserve(ranked.size());
    for (std::size_t i = 0; i < ranked.size(); ++i) {
      order.emplace_back(taken[candidates[ranked[i].Candidate].DocumentID.bytes]++, i);
    }
    std::stable_sort(order.begin(), order.end());
    std::vector<Ranked> spreadOut;
    spreadOut.reserve(ranked.size());
    for (const auto& o : order) spreadOut.push_back(ranked[o.second]);
    ranked = std::move(spreadOut);
  }
  if (ranked.size() > limit) ranked.resize(limit);
  return ranked;
}

}  // namespace lexgraph::graph::search
