#include "internal/graph/search/searcher.hpp"

#include <algorithm>
#include <chrono>
#include <numeric>

#include "internal/graph/search/question.hpp"
#include "internal/platform/text/text.hpp"

namespace lexgraph::graph::search {
namespace {

using Clock = std::chrono::steady_clock;

// A question's first 32 distinct words are plenty for any real question, and bound what a
// long one can cost.
constexpr int kMaxTerms = 32;
// Rare terms are counted up to this many units; past it a term is common.
constexpr std::int64_t kCountCap = 2000;
// On a large corpus, candidates come from the rarer terms while their units add up to the
// budget; the common ones then only rank those candidates. A small corpus is searched for
// every term: its candidates are few whatever the question.
constexpr std::int64_t kSmallCorpus = 10000;
constexpr std::int64_t kCandidateBudget = 3000;
constexpr int kCandidateLimit = 1000;
// Frequent terms joined at most this many at a time.
constexpr std::size_t kMaxJoined = 3;
// The text read of each result, for its snippet: the first characters, where a long unit's
// best window nearly always lies.
constexpr int kSnippetSource = 20000;
constexpr std::size_t kSnippetBytes = 300;

std::chrono::nanoseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
}

// Which units and documents to consider. Every unit holding a question term, on a small
// corpus. On a large one, the rarest terms whose units add up to the budget, so that a
// frequent word cannot bring in most of the corpus; when even the rarest term is frequent,
// the units holding the rarest terms together (enough of them to fit the estimate in the
// budget), and should none hold them all, the rarest term's alone. Titles are matched by
// every term some title holds.
struct CandidatePlan {
  std::string Titles;
  std::string Units;
  std::string Fallback;
};

CandidatePlan planCandidates(const repository::QuestionStats& stats) {
  CandidatePlan plan;
  std::vector<const repository::SearchTerm*> present;
  std::vector<std::string> titled;
  for (const auto& t : stats.Terms) {
    if (t.Units > 0) present.push_back(&t);
    if (t.Titles > 0) titled.push_back(t.Lexeme);
  }
  plan.Titles = repository::LexemeQuery(titled, '|');
  std::stable_sort(present.begin(), present.end(), [](const auto* a, const auto* b) { return a->Units < b->Units; });
  std::vector<std::string> chosen;
  if (stats.Units <= kSmallCorpus || present.empty() || present.front()->Units <= kCandidateBudget) {
    std::int64_t total = 0;
    for (const auto* t : present) {
      if (!chosen.empty() && stats.Units > kSmallCorpus && total + t->Units > kCandidateBudget) break;
      total += t->Units;
      chosen.push_back(t->Lexeme);
    }
    plan.Units = repository::LexemeQuery(chosen, '|');
    return plan;
  }
  double estimate = static_cast<double>(stats.Units);
  for (const auto* t : present) {
    if (chosen.size() == kMaxJoined || estimate <= static_cast<double>(kCandidateBudget)) break;
    chosen.push_back(t->Lexeme);
    estimate *= static_cast<double>(t->Units) / static_cast<double>(stats.Units);
  }
  plan.Units = repository::LexemeQuery(chosen, '&');
  if (chosen.size() > 1) plan.Fallback = repository::LexemeQuery({chosen.front()}, '|');
  return plan;
}

// Analysing a word in the database costs more than this test: folding and stemming keep a
// word's first two letters, so a word none of whose parts begins as a lexeme does cannot
// stand for it.
bool mayStandFor(std::string_view word, const std::vector<std::string>& lexemes) {
  const std::string lower = text::ToLower(word);
  std::size_t start = 0;
  while (start <= lower.size()) {
    std::size_t end = lower.find_first_of("-./_'", start);
    if (end == std::string::npos) end = lower.size();
    const std::string_view part = std::string_view(lower).substr(start, end - start);
    for (const auto& lexeme : lexemes) {
      const std::size_t n = std::min<std::size_t>(2, lexeme.size());
      if (part.size() >= n && part.substr(0, n) == std::string_view(lexeme).substr(0, n)) return true;
    }
    start = end + 1;
  }
  return false;
}

}  // namespace

Task<Result<SearchResult>> Searcher::Search(Ctx ctx, db::Pool& on, SearchQuestion question) {
  const auto started = Clock::now();
  SearchResult result;
  SearchDebug debug;

  auto step = Clock::now();
  auto stats = co_await store_.AnalyseQuestion(ctx, on, question.Text, kMaxTerms, kCountCap);
  if (!stats) co_return Fail(Wrap("analysing the question", std::move(stats.error())));
  result.StageTimes[0] = since(step);
  const TermWeights weights = WeighTerms(*stats);

  std::vector<std::string> lexemes;
  lexemes.reserve(stats->Terms.size());
  for (const auto& t : stats->Terms) lexemes.push_back(t.Lexeme);

  step = Clock::now();
  const CandidatePlan plan = planCandidates(*stats);
  const int limit = stats->Units <= kSmallCorpus ? static_cast<int>(kSmallCorpus) : kCandidateLimit;
  auto found = co_await store_.FindCandidates(ctx, on, lexemes, plan.Titles, plan.Units, question.Filters, limit);
  if (!found) co_return Fail(Wrap("finding candidates", std::move(found.error())));
  if (found->Candidates.empty() && !plan.Fallback.empty()) {
    auto alone = co_await store_.FindCandidates(ctx, on, lexemes, "", plan.Fallback, question.Filters, limit);
    if (!alone) co_return Fail(Wrap("finding candidates", std::move(alone.error())));
    found->Candidates = std::move(alone->Candidates);
  }
  result.StageTimes[1] = since(step);

  step = Clock::now();
  const auto titled = WeighTitles(*stats, weights, found->Titles);
  const auto named = NamedDocuments(titled);
  const bool spread = named.empty() && AsksForMany(question.Text);
  const auto ranked = Rank(*stats, weights, titled, found->Candidates, question.Limit, spread);
  result.StageTimes[2] = since(step);

  step = Clock::now();
  std::vector<Uuid> ids;
  ids.reserve(ranked.size());
  for (const auto& r : ranked) ids.push_back(found->Candidates[r.Candidate].UnitID);
  auto passages = co_await store_.LoadPassages(ctx, on, ids, kSnippetSource);
  if (!passages) co_return Fail(Wrap("reading passages", std::move(passages.error())));
  result.StageTimes[3] = since(step);

  step = Clock::now();
  std::vector<std::vector<WordSpan>> spans;
  std::vector<std::string> distinct;
  for (const auto& p : *passages) {
    const std::string& text = p.UnitRecord.Text;
    spans.push_back(SplitWords(text));
    for (const auto& w : spans.back()) distinct.emplace_back(text.substr(w.Begin, w.End - w.Begin));
  }
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  std::erase_if(distinct, [&](const std::string& w) { return !mayStandFor(w, lexemes); });
  auto matches = co_await store_.MatchWords(ctx, on, std::move(distinct), lexemes);
  if (!matches) co_return Fail(Wrap("matching words", std::move(matches.error())));
  std::sort(matches->begin(), matches->end(),
            [](const repository::WordTerms& a, const repository::WordTerms& b) { return a.Word < b.Word; });
  static const std::vector<int> kNone;
  const auto termsOf = [&](std::string_view word) -> const std::vector<int>& {
    auto it = std::lower_bound(matches->begin(), matches->end(), word,
                               [](const repository::WordTerms& m, std::string_view w) { return m.Word < w; });
    return it != matches->end() && it->Word == word ? it->Terms : kNone;
  };

  for (std::size_t i = 0; i < passages->size(); ++i) {
    auto& p = (*passages)[i];
    const std::string& text = p.UnitRecord.Text;
    std::vector<std::vector<int>> wordTerms;
    wordTerms.reserve(spans[i].size());
    for (const auto& w : spans[i])
      wordTerms.push_back(termsOf(std::string_view(text).substr(w.Begin, w.End - w.Begin)));
    SearchHit hit;
    hit.Excerpt = MakeSnippet(text, spans[i], wordTerms, weights.Units, kSnippetBytes);
    hit.DocRef = repository::buildDocRef(p.DocumentRecord, p.UnitRecord);
    // The passages come back in rank order, less any unit deleted meanwhile.
    for (const auto& r : ranked) {
      if (found->Candidates[r.Candidate].UnitID == p.UnitRecord.ID) {
        hit.Score = r.Score;
        break;
      }
    }
    hit.Passage = std::move(p);
    result.Results.push_back(std::move(hit));
  }
  result.StageTimes[4] = since(step);
  result.StageTimes[5] = since(started);

  if (question.Debug) {
    for (std::size_t i = 0; i < stats->Terms.size(); ++i) {
      const auto& t = stats->Terms[i];
      debug.Terms.push_back(DebugTerm{t.Lexeme, t.Units, t.Titles, weights.Units[i]});
    }
    debug.NamedDocuments = named;
    debug.Spread = spread;
    debug.Candidates = found->Candidates.size();
    for (std::size_t i = 0; i < kStages.size(); ++i) {
      debug.TimingsMs.emplace_back(kStages[i], std::chrono::duration<double, std::milli>(result.StageTimes[i]).count());
    }
    result.Debug = std::move(debug);
  }
  co_return result;
}

}  // namespace lexgraph::graph::search
