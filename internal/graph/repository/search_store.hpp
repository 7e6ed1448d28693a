#pragma once
// The statements of passage search: question statistics, candidate units and the details
// of the units a search returns. Ranking itself lives in graph/search.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/graph/repository/records.hpp"
#include "internal/platform/core/ctx.hpp"
#include "internal/platform/core/error.hpp"
#include "internal/platform/core/task.hpp"

namespace lexgraph::db {
class Pool;
}

namespace lexgraph::graph::repository {

// One lexeme of the analysed question.
struct SearchTerm {
  std::string Lexeme;
  std::vector<int> Positions;  // word positions in the question, from 1
  std::int64_t Units = 0;      // units holding it, counted up to the cap asked for
  std::int64_t Titles = 0;     // documents whose title or number holds it
};

struct QuestionStats {
  std::vector<SearchTerm> Terms;  // in question order
  std::int64_t Units = 0;         // units indexed (an estimate on large tables)
  std::int64_t Documents = 0;
};

struct SearchFilters {
  std::optional<std::string> DocumentType;
  std::optional<std::vector<Uuid>> DocumentIDs;  // nullopt: every document; empty: none
  std::optional<std::int64_t> YearFrom;
  std::optional<std::int64_t> YearTo;
};

// Where one question term occurs in a unit (word positions, from 1).
struct TermHits {
  int Term = 0;  // index into QuestionStats::Terms
  std::vector<int> Positions;
};

struct SearchCandidate {
  Uuid UnitID;
  Uuid DocumentID;
  std::int64_t Words = 0;      // indexed length
  std::vector<TermHits> Hits;  // by term index
  std::vector<int> FactTerms;  // terms named by the subject or object of one of its facts, repeats and all
};

// The question terms a document's title or number holds.
struct TitleMatch {
  Uuid DocumentID;
  std::string Title;
  std::vector<int> Terms;
  std::int64_t TitleTerms = 0;  // distinct terms of the title and number
};

struct PathStep {
  Uuid UnitID;
  std::string Level;
  std::optional<std::string> Code;
};

struct Fact {
  Uuid ID;
  std::string SubjectName;
  std::string RelationName;
  std::string ObjectName;
  float Confidence = 0;
  float TfIdf = 0;
  std::optional<std::string> Context;
};

// A unit a search returns, with what its answer shows. Text holds the unit's first
// characters only (the length asked for).
struct Passage {
  Unit UnitRecord;
  Document DocumentRecord;
  std::vector<PathStep> Path;  // from the top of the document down to the parent
  std::vector<Fact> Facts;     // at most five, best first
};

// A word of a passage and the question terms it stands for.
struct WordTerms {
  std::string Word;
  std::vector<int> Terms;
};

// Reads only, and it holds no pool: each statement runs on the pool its caller names, the
// primary's or a standby's (see db::ReadOn).
class SearchStore {
 public:
  // The question's terms (at most maxTerms, first ones first) with their frequencies;
  // counts of units stop at unitCap.
  Task<Result<QuestionStats>> AnalyseQuestion(Ctx ctx, db::Pool& on, std::string text, int maxTerms,
                                              std::int64_t unitCap) const;

  // The documents whose title or number matches `titleQuery`, with the terms (of
  // `lexemes`) they hold; and the units matching `unitQuery` that pass the filters, at most
  // `limit`, best by a plain rank first, with their hits. Both tsquery texts; an empty one
  // asks nothing. One round trip.
  struct Found {
    std::vector<TitleMatch> Titles;
    std::vector<SearchCandidate> Candidates;
  };
  Task<Result<Found>> FindCandidates(Ctx ctx, db::Pool& on, std::vector<std::string> lexemes, std::string titleQuery,
                                     std::string unitQuery, SearchFilters filters, int limit) const;

  // The units with their documents, paths and facts, in the order asked; textChars bounds
  // the text read of each.
  Task<Result<std::vector<Passage>>> LoadPassages(Ctx ctx, db::Pool& on, std::vector<Uuid> units, int textChars) const;

  // Which of the words stand for which of the lexemes, analysed as unit texts are.
  Task<Result<std::vector<WordTerms>>> MatchWords(Ctx ctx, db::Pool& on, std::vector<std::string> words,
                                                  std::vector<std::string> lexemes) const;
};

// A tsquery (text form) joining the lexemes with op ('|' any, '&' all), each quoted so that
// none reads as an operator. Empty when there is no lexeme.
std::string LexemeQuery(const std::vector<std::string>& lexemes, char op);

}  // namespace lexgraph::graph::repository
