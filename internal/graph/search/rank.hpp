#pragma once
// Passage ranking: how well each candidate unit answers the question, from its words, its
// document's title and its facts. Pure: the statistics come from the store.
#include <cstddef>
#include <string>
#include <vector>

#include "internal/graph/repository/search_store.hpp"

namespace lexgraph::graph::search {

using repository::QuestionStats;
using repository::SearchCandidate;
using repository::TitleMatch;
using repository::Uuid;

// A unit's score, signal by signal; Total is what orders the results.
struct Signals {
  double Text = 0;       // BM25 of the unit's words, weighted by how much of the question it covers
  double Coverage = 0;   // share of the question's weight that the unit's words match (0 to 1)
  double Proximity = 0;  // question words that stand close together in the unit
  double Title = 0;      // question words in the title or number of the unit's document
  double Facts = 0;      // question words naming a subject or object of the unit's facts
  double Total = 0;
};

struct Ranked {
  std::size_t Candidate = 0;  // index into the candidates
  Signals Score;
};

// A document the question names by its title or number, strongest first.
struct NamedDocument {
  Uuid DocumentID;
  std::string Title;
  double Weight = 0;
  bool Named = false;      // strong enough to steer the results to it
  std::vector<int> Terms;  // the question terms its title holds
};

// Rarity of each question term among units and among document titles.
struct TermWeights {
  std::vector<double> Units;
  std::vector<double> Titles;
};
TermWeights WeighTerms(const QuestionStats& stats);

// Title weight per document that matched, and the ones counted as named.
std::vector<NamedDocument> WeighTitles(const QuestionStats& stats, const TermWeights& weights,
                                       const std::vector<TitleMatch>& titles);
std::vector<NamedDocument> NamedDocuments(const std::vector<NamedDocument>& titled);

// Scores every candidate and returns the best `limit`, ties broken by unit id. When spread
// is set, each document gives its best unit before any gives a second.
std::vector<Ranked> Rank(const QuestionStats& stats, const TermWeights& weights,
                         const std::vector<NamedDocument>& titled, const std::vector<SearchCandidate>& candidates,
                         std::size_t limit, bool spread);

}  // namespace lexgraph::graph::search
