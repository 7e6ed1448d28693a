#pragma once
// Turns an ingest request into stored documents, units, concepts, relations and triples.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "internal/graph/repository/repository.hpp"

namespace lexgraph::json {
class Writer;
}

namespace lexgraph::graph::ingestion {

using repository::Uuid;

struct DocumentRequest {
  std::string Title;
  std::string Type;
  std::optional<std::string> Number;
  std::optional<std::int64_t> Year;
  std::optional<std::string> Authority;
};

struct UnitRequest {
  std::string Level;
  std::optional<std::string> Code;
  std::string Text;
  std::optional<std::string> ParentCode;
  std::int64_t OrderIndex = 0;
};

struct ConceptRequest {
  std::string Name;
  std::optional<std::vector<std::string>> Synonyms;
  std::optional<std::string> Type;
};

struct RelationRequest {
  std::string Name;
  std::optional<std::vector<std::string>> Keywords;
  std::optional<std::string> Type;
};

struct TripleRequest {
  std::string Subject;
  std::string Relation;
  std::string Object;
  std::string UnitCode;
  std::string DocRef;
  std::optional<float> TfIdf;
  std::optional<std::string> Context;
};

struct IngestRequest {
  DocumentRequest Document;
  std::vector<UnitRequest> Units;
  std::optional<std::vector<ConceptRequest>> Concepts;
  std::optional<std::vector<RelationRequest>> Relations;
  std::optional<std::vector<TripleRequest>> Triples;
};

struct IngestResponse {
  Uuid DocumentID;
  std::int64_t UnitsCreated = 0;
  std::int64_t TriplesCreated = 0;
  std::int64_t ConceptsCreated = 0;
  std::int64_t RelationsCreated = 0;
  std::string ProcessingSummary;
};

// Reads a request body by the service's JSON rules; false when it is not a readable request.
bool DecodeIngestRequest(std::string_view body, IngestRequest& out);
void WriteJson(json::Writer& w, const IngestResponse& r);

using UnitMap = std::map<std::string, Uuid, std::less<>>;

struct Extracted {
  std::vector<repository::Triple> Triples;
  std::int64_t ConceptsCreated = 0;
  std::int64_t RelationsCreated = 0;
};

class IngestionService {
 public:
  explicit IngestionService(repository::Repository& repo);

  Task<Result<IngestResponse>> IngestLegalContent(Ctx ctx, const IngestRequest& req);
  Task<Status> createTripleFromRequest(Ctx ctx, const TripleRequest& req, const UnitMap& unitMap);
  // A store failure gives up only the match at hand, unless the request was cancelled or
  // the database connection was lost: then the extraction stops with that error.
  Task<Result<Extracted>> extractTriplesFromText(Ctx ctx, const repository::Unit& unit,
                                                 const repository::Document& doc);

 private:
  repository::Repository& repo_;
};

inline IngestionService NewIngestionService(repository::Repository& repo) { return IngestionService(repo); }

}  // namespace lexgraph::graph::ingestion
