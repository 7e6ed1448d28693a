#pragma once
// The Repository: ingest's writes, unit lookups, and the candidate and star searches of
// questions, over the graph's five tables. Passage search has statements of its own
// (search_store.hpp).
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "internal/graph/repository/records.hpp"
#include "internal/platform/core/ctx.hpp"
#include "internal/platform/core/error.hpp"
#include "internal/platform/core/task.hpp"

namespace lexgraph::db {
class Pool;
}

namespace lexgraph::graph::repository {

using Candidates = std::optional<std::vector<QueryCandidate>>;  // nullopt: no candidate
using StarTriples = std::optional<std::vector<TripleView>>;     // nullopt: no triple

// The two candidate searches of one term.
struct TermCandidates {
  Result<Candidates> Concepts;
  Result<Candidates> Relations;
};

// What a get-or-create found: the record and whether this call inserted it.
template <class T>
struct Obtained {
  T record;
  bool inserted = false;
};

// Writes go to the pool it is made with, the primary's. Each read runs on the pool its
// caller names: db::ReadOn picks the primary's or a standby's for a request's whole read,
// and the read hands it to every statement.
class Repository {
 public:
  explicit Repository(db::Pool& pool) : pool_(pool) {}

  // The pool writes go to; reads that must see them run on it too.
  db::Pool& Primary() const { return pool_; }

  // Documents and units.
  Task<Status> CreateDocument(Ctx ctx, Document& doc);
  Task<Status> CreateUnit(Ctx ctx, Unit& unit);
  Task<Result<Unit>> GetUnit(Ctx ctx, db::Pool& on, Uuid id);
  Task<Result<std::pair<Unit, Document>>> GetUnitsWithDocument(Ctx ctx, db::Pool& on, Uuid unitID);
  // The bytes of a unit's text, read without the text itself; the no-rows error when there
  // is no such unit.
  Task<Result<std::int64_t>> UnitTextBytes(Ctx ctx, db::Pool& on, Uuid unitID);

  // Concepts.
  Task<Status> CreateConcept(Ctx ctx, Concept& rec);
  Task<Result<Obtained<Concept>>> GetOrCreateConcept(Ctx ctx, std::string name, std::string conceptType);
  Task<Result<Concept>> UpsertConcept(Ctx ctx, std::string name, TextList synonyms, std::string conceptType);
  // nullopt list: no candidate (an empty term or no match).
  Task<Result<std::optional<std::vector<QueryCandidate>>>> FindConceptCandidates(Ctx ctx, db::Pool& on,
                                                                                 std::string term);

  // Relations.
  Task<Status> CreateRelation(Ctx ctx, Relation& relation);
  Task<Result<Obtained<Relation>>> GetOrCreateRelation(Ctx ctx, std::string name, std::string relationType);
  Task<Result<Relation>> UpsertRelation(Ctx ctx, std::string name, TextList keywords, std::string relationType);
  Task<Result<std::optional<std::vector<QueryCandidate>>>> FindRelationCandidates(Ctx ctx, db::Pool& on,
                                                                                  std::string term);

  // Triples.
  Task<Status> CreateTriple(Ctx ctx, Triple& triple);
  Task<Status> InsertTriple(Ctx ctx, Triple& triple);
  Task<Result<std::optional<std::vector<TripleView>>>> FindTriplesByStar(Ctx ctx, db::Pool& on, const QueryStar& star);

  // A question's searches in one round trip each (reads only, each statement on its own as
  // if sent alone). Per term, or per star, what the single search would answer; the error
  // alone when the database could not be reached at all.
  Task<Result<std::vector<TermCandidates>>> FindCandidatesOfTerms(Ctx ctx, db::Pool& on,
                                                                  std::vector<std::string> terms);
  Task<Result<std::vector<Result<StarTriples>>>> FindTriplesByStars(Ctx ctx, db::Pool& on,
                                                                    const std::vector<QueryStar>& stars);

 private:
  db::Pool& pool_;
};

inline Repository NewRepository(db::Pool& pool) { return Repository(pool); }

}  // namespace lexgraph::graph::repository
