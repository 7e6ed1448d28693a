/*
 * Turns the triples found by the query stars into at most ten ranked answers.
 * combineAndRankResults walks the stars in order and keeps one slot per distinct triple ID. It
 * scores each sighting from the triple's TfIdf, calculateRelevanceScore and a weight that falls
 * with the star's index, and keeps the highest score. Each answer takes its text from
 * generateSnippet. That function lower-cases the unit text to find a name, maps the hit back into
 * the stored bytes, and cuts a window on character boundaries.
 */
#include "internal/graph/query_engine/ranking.hpp"

#include <algorithm>
#include <map>

#include "internal/platform/text/text.hpp"

// Every score step is one rounded 32-bit operation so results are reproducible to the bit;
// the target is built with -ffp-contract=off so the compiler fuses none of them.

namespace lexgraph::graph::query_engine {
namespace {

constexpr std::size_t kAnswerLimit = 10;
constexpr std::size_t kWholeTextLimit = 200;
constexpr std::size_t kBefore = 50;
constexpr std::size_t kAfter = 150;
constexpr std::string_view kEllipsis = "...";

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

float starWeight(std::size_t starIdx) {
  const float weight = 1.0f - static_cast<float>(starIdx) * 0.1f;
  return weight < 0.1f ? 0.1f : weight;
}

// Position in the stored text of the character whose lower-case form covers loweredPos.
std::size_t storedOffset(std::string_view stored, std::size_t loweredPos) {
  // Walks one character at a time, adding up the bytes each one takes once lower-cased. It stops
  // at the first character whose lowered bytes reach past loweredPos; a position beyond the whole
  // lowered text returns stored.size().
  std::size_t lowered = 0;
  std::size_t pos = 0;
  while (pos < stored.size()) {
    const std::size_t next = text::CeilCharBoundary(stored, pos + 1);
    const std::size_t loweredLen = text::ToLower(stored.substr(pos, next - pos)).size();
    if (lowered + loweredLen > loweredPos) break;
    lowered += loweredLen;
    pos = next;
  }
  return pos;
}

std::string window(std::string_view text, std::size_t start, std::size_t end) {
  // End is moved down and start up to character boundaries, so no multi-byte character is split
  // and start never passes end; an ellipsis marks each side that was cut off.
  end = text::FloorCharBoundary(text, std::min(end, text.size()));
  start = std::min(text::CeilCharBoundary(text, start), end);
  std::string out;
  out.reserve(end - start + 2 * kEllipsis.size());
  if (start > 0) out += kEllipsis;
  out += text.substr(start, end - start);
  if (end < text.size()) out += kEllipsis;
  return out;
}

}  // namespace

float calculateRelevanceScore(const TripleView& view, std::string_view queryText) {
  const std::string query = text::ToLower(queryText);
  const std::string unitText = text::ToLower(view.UnitText);

  float score = 0.0f;
  // An empty name is found at offset 0 of any question, so it always counts, as the relation's 0.4
  // does in the tests.
  if (contains(query, text::ToLower(view.SubjectName))) score = 0.3f;
  if (contains(query, text::ToLower(view.RelationName))) score = score + 0.4f;
  if (contains(query, text::ToLower(view.ObjectName))) score = score + 0.3f;

  // The share divides by every question word, short ones included. With the five-word test
  // question, 'near' and 'schools' give 2/5 * 0.2 = 0.08 on top of 1.0 from three names, so the
  // result is 1.08.
  const auto words = text::Fields(query);
  std::size_t matching = 0;
  for (auto w : words) {
    if (w.size() > 2 && contains(unitText, w)) ++matching;
  }
  if (!words.empty()) {
    const float share = static_cast<float>(matching) / static_cast<float>(words.size());
    score = share * 0.2f + score;
  }
  // A triple with no match at all still gets 0.1 rather than zero.
  return score == 0.0f ? 0.1f : score;
}

std::string generateSnippet(const TripleView& view) {
  const std::string& text = view.UnitText;
  if (text.size() <= kWholeTextLimit) return text;

  const std::string lowered = text::ToLower(text);
  for (const std::string* name : {&view.SubjectName, &view.ObjectName}) {
    // Skipped because an empty name would match at offset 0 and anchor every window to the start.
    if (name->empty()) continue;
    const std::size_t found = lowered.find(text::ToLower(*name));
    if (found == std::string::npos) continue;
    // When lower-casing changed byte lengths, the position is carried back to the stored text.
    const std::size_t idx = lowered.size() == text.size() ? found : storedOffset(text, found);
    // A hit at 51 with a four-byte name gives start 1 and end 51 + 4 + 150 = 205. The end uses the
    // stored name's byte length.
    const std::size_t start = idx > kBefore ? idx - kBefore : 0;
    const std::size_t end = std::min(text.size(), idx + name->size() + kAfter);
    return window(text, start, end);
  }
  // No name found: the first 200 bytes, cut back to a character boundary, then an ellipsis, since
  // the text is longer than that.
  std::string out(text.substr(0, text::FloorCharBoundary(text, kWholeTextLimit)));
  out += kEllipsis;
  return out;
}

std::optional<std::vector<Answer>> combineAndRankResults(std::span<const QueryStar> stars, std::string_view queryText) {
  std::vector<const TripleView*> views;
  std::vector<float> scores;
  // Maps each triple ID to its slot in views and scores. A triple found by several stars therefore
  // keeps the view seen first and a single best score.
  std::map<uuid::Uuid, std::size_t> slotOf;

  for (std::size_t starIdx = 0; starIdx < stars.size(); ++starIdx) {
    const auto& triples = stars[starIdx].MatchingTriples;
    if (!triples) continue;
    const float weight = starWeight(starIdx);
    for (const auto& view : *triples) {
      auto [it, inserted] = slotOf.try_emplace(view.ID, views.size());
      if (inserted) {
        // Points into the stars' vectors; the pointers are read only within this call, and each
        // Answer is built with its own strings.
        views.push_back(&view);
        scores.push_back(0.0f);
      }
      const float relevance = calculateRelevanceScore(view, queryText);
      const float tfidf = view.TfIdf;
      // For TfIdf 0.5 and relevance 1.08 at star 0: 0.1 + 1.08 + 0.1 = 1.28 (1.2800001 in float);
      // at star 1 the weight 0.9 gives 1.1520001.
      float score = tfidf * 0.2f;
      score = score + relevance;
      score = score + 0.1f;
      score = score * weight;
      // Slots start at 0, so a triple whose weighted score never rises above zero is reported with
      // 0.
      if (score > scores[it->second]) scores[it->second] = score;
    }
  }
  if (views.empty()) return std::nullopt;

  std::vector<Answer> answers;
  answers.reserve(views.size());
  for (std::size_t i = 0; i < views.size(); ++i) {
    const TripleView& v = *views[i];
    answers.push_back({v.DocRef, v.UnitID.ToString(), generateSnippet(v), scores[i], v.Context});
  }
  // Equal scores keep first-seen order; the cut to ten comes after sorting, so the lowest scores
  // are dropped.
  std::stable_sort(answers.begin(), answers.end(), [](const Answer& a, const Answer& b) { return a.Score > b.Score; });
  if (answers.size() > kAnswerLimit) answers.resize(kAnswerLimit);
  return answers;
}

}  // namespace lexgraph::graph::query_engine
