#pragma once
// The stored records of the knowledge graph.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/core/time.hpp"
#include "internal/platform/uuid/uuid.hpp"

namespace lexgraph::graph::repository {

using uuid::Uuid;
using TextList = std::optional<std::vector<std::string>>;  // nullopt: never filled (NULL)

struct Document {
  Uuid ID;
  std::string Title;
  std::string Type;
  std::optional<std::string> Number;
  std::optional<std::int64_t> Year;
  std::optional<std::string> Authority;
  std::string Status;
  Time CreatedAt{};
  Time UpdatedAt{};
};

struct Unit {
  Uuid ID;
  Uuid DocumentID;
  std::string Level;
  std::optional<std::string> Code;
  std::string Text;
  std::optional<Uuid> ParentID;
  std::int64_t OrderIndex = 0;
  Time CreatedAt{};
};

struct Concept {
  Uuid ID;
  std::string Name;
  std::optional<std::string> Description;
  TextList Synonyms;
  TextList Keywords;
  std::string Type;
  Time CreatedAt{};
};

struct Relation {
  Uuid ID;
  std::string Name;
  std::optional<std::string> Description;
  TextList Keywords;
  std::string RelationType;
  Time CreatedAt{};
};

struct Triple {
  Uuid ID;
  Uuid SubjectID;
  Uuid RelationID;
  Uuid ObjectID;
  Uuid UnitID;
  std::string DocRef;
  float Confidence = 0;
  float TfIdf = 0;
  bool IsBlacklisted = false;
  std::optional<std::string> Context;
  Time CreatedAt{};
};

struct TripleView : Triple {
  std::string SubjectName;
  std::string RelationName;
  std::string ObjectName;
  std::string UnitText;
  std::string DocumentTitle;
};

struct QueryCandidate {
  std::string Type;  // "subject", "object" or "relation"
  std::optional<Uuid> ConceptID;
  std::optional<Uuid> RelationID;
  std::string Name;
  float Score = 0;
  std::string MatchType;
};

// The reference a triple or a search result cites its unit by: type, number, year and unit
// code joined by single spaces, skipping the unset ones; the title when none is set.
std::string buildDocRef(const Document& doc, const Unit& unit);

}  // namespace lexgraph::graph::repository

namespace lexgraph::graph::repository {

// One star search: candidate subjects, relations and objects, and the triples found for it.
struct QueryStar {
  std::vector<QueryCandidate> SubjectCandidates;
  std::vector<QueryCandidate> RelationCandidates;
  std::vector<QueryCandidate> ObjectCandidates;
  std::optional<std::vector<TripleView>> MatchingTriples;  // nullopt until searched or when none found
};

}  // namespace lexgraph::graph::repository
