// Ingest request bodies. Whatever decodes holds only valid UTF-8 text and finite scores.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz.hpp"
#include "internal/graph/ingestion/service.hpp"

namespace {

using lexgraph::fuzz::IsValidUtf8;
using lexgraph::fuzz::Require;

// The overloads let one call check plain, optional and optional-list fields. An absent value
// passes.
void requireText(const std::string& s) { Require(IsValidUtf8(s), "decoded text is not valid UTF-8"); }
void requireText(const std::optional<std::string>& s) {
  if (s) requireText(*s);
}
void requireText(const std::optional<std::vector<std::string>>& list) {
  if (!list) return;
  for (const auto& s : *list) requireText(s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  lexgraph::graph::ingestion::IngestRequest req;
  // Input that does not decode is skipped, so only accepted requests are checked.
  if (!lexgraph::graph::ingestion::DecodeIngestRequest(lexgraph::fuzz::Bytes(data, size), req)) return 0;
  const auto& doc = req.Document;
  requireText(doc.Title);
  requireText(doc.Type);
  requireText(doc.Number);
  requireText(doc.Authority);
  for (const auto& u : req.Units) {
    requireText(u.Level);
    requireText(u.Code);
    requireText(u.Text);
    requireText(u.ParentCode);
  }
  // value_or returns a copy, or an empty list when the field is absent, and then nothing is
  // checked.
  for (const auto& c : req.Concepts.value_or(std::vector<lexgraph::graph::ingestion::ConceptRequest>{})) {
    requireText(c.Name);
    requireText(c.Synonyms);
    requireText(c.Type);
  }
  for (const auto& r : req.Relations.value_or(std::vector<lexgraph::graph::ingestion::RelationRequest>{})) {
    requireText(r.Name);
    requireText(r.Keywords);
    requireText(r.Type);
  }
  for (const auto& t : req.Triples.value_or(std::vector<lexgraph::graph::ingestion::TripleRequest>{})) {
    requireText(t.Subject);
    requireText(t.Relation);
    requireText(t.Object);
    requireText(t.UnitCode);
    requireText(t.DocRef);
    requireText(t.Context);
    // isfinite rejects both infinity and NaN, so an out-of-range number that decoded to infinity
    // fails here.
    if (t.TfIdf) Require(std::isfinite(*t.TfIdf), "tfidf beyond the float range was accepted");
  }
  return 0;
}
