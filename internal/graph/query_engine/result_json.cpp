/*
 * Writes a query result as JSON. The answers list is written as null when absent. A debug object
 * is added only when debug data is present; it holds the star and candidate lists, the timings in
 * their container's order, and the query text.
 */
#include "internal/graph/query_engine/engine.hpp"
#include "internal/graph/repository/records_json.hpp"
#include "internal/platform/json/writer.hpp"

namespace lexgraph::graph::query_engine {
namespace {

template <class T>
void writeList(json::Writer& w, const std::optional<std::vector<T>>& list) {
  if (!list) {
    w.Null();
    return;
  }
  w.BeginArray();
  // Each element goes through the WriteJson overload for its own type.
  for (const auto& item : *list) WriteJson(w, item);
  w.EndArray();
}

void writeDebug(json::Writer& w, const QueryDebug& d) {
  w.BeginObject();
  w.Key("stars");
  writeList(w, d.Stars);
  w.Key("candidates");
  writeList(w, d.Candidates);
  w.Key("timings");
  w.BeginObject();
  for (const auto& [name, ms] : d.Timings) {
    w.Key(name);
    w.Int(ms);
  }
  w.EndObject();
  w.Key("query");
  w.String(d.Query);
  w.EndObject();
}

}  // namespace

void WriteJson(json::Writer& w, const QueryResult& r) {
  w.BeginObject();
  w.Key("answers");
  writeList(w, r.Answers);
  if (r.Debug) {
    w.Key("debug");
    writeDebug(w, *r.Debug);
  }
  w.EndObject();
}

}  // namespace lexgraph::graph::query_engine
