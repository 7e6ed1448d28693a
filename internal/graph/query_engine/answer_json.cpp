/*
 * Writes one ranked answer as a JSON object; the context key is written only when the answer has
 * one.
 */
#include "internal/graph/query_engine/ranking.hpp"
#include "internal/platform/json/writer.hpp"

namespace lexgraph::graph::query_engine {

void WriteJson(json::Writer& w, const Answer& a) {
  w.BeginObject();
  w.Key("doc_ref");
  w.String(a.DocRef);
  w.Key("unit_id");
  w.String(a.UnitID);
  w.Key("snippet");
  w.String(a.Snippet);
  w.Key("score");
  w.Float32(a.Score);
  // An absent context omits the key entirely instead of writing null.
  if (a.Context) {
    w.Key("context");
    w.String(*a.Context);
  }
  w.EndObject();
}

}  // namespace lexgraph::graph::query_engine
