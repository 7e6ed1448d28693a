/*
 * Turns a search result into one JSON object: a "results" array with one object per hit and, only
 * when the result carries a debug report, a "debug" object plus a "signals" object inside every
 * hit. Every score, signal, weight and timing is narrowed to a 32-bit float before it is written.
 * Optional fields (document number, unit code, a path step's code, a fact's context) are written
 * only when present, so a reader sees a missing key rather than a null. The writer is driven as a
 * stream, so each Begin call is closed by its matching End in the same order.
 */
#include "internal/graph/search/searcher.hpp"
#include "internal/platform/json/writer.hpp"

namespace lexgraph::graph::search {
namespace {

void writeSignals(json::Writer& w, const Signals& s) {
  w.BeginObject();
  w.Key("text");
  w.Float32(static_cast<float>(s.Text));
  w.Key("coverage");
  w.Float32(static_cast<float>(s.Coverage));
  w.Key("proximity");
  w.Float32(static_cast<float>(s.Proximity));
  w.Key("title");
  w.Float32(static_cast<float>(s.Title));
  w.Key("facts");
  w.Float32(static_cast<float>(s.Facts));
  w.EndObject();
}

// The hit's path is written in the order the passage holds it. Each highlight becomes a
// two-element [start, end] array in code points of the snippet text, as MakeSnippet counts them,
// not in bytes.
void writeHit(json::Writer& w, const SearchHit& hit, bool debug) {
  const auto& unit = hit.Passage.UnitRecord;
  const auto& doc = hit.Passage.DocumentRecord;
  w.BeginObject();
  w.Key("unit_id");
  w.String(unit.ID.ToString());
  w.Key("document_id");
  w.String(doc.ID.ToString());
  w.Key("document_title");
  w.String(doc.Title);
  w.Key("document_type");
  w.String(doc.Type);
  if (doc.Number) {
    w.Key("document_number");
    w.String(*doc.Number);
  }
  w.Key("doc_ref");
  w.String(hit.DocRef);
  w.Key("level");
  w.String(unit.Level);
  if (unit.Code) {
    w.Key("code");
    w.String(*unit.Code);
  }
  w.Key("path");
  w.BeginArray();
  for (const auto& step : hit.Passage.Path) {
    w.BeginObject();
    w.Key("unit_id");
    w.String(step.UnitID.ToString());
    w.Key("level");
    w.String(step.Level);
    if (step.Code) {
      w.Key("code");
      w.String(*step.Code);
    }
    w.EndObject();
  }
  w.EndArray();
  w.Key("snippet");
  w.String(hit.Excerpt.Text);
  w.Key("highlights");
  w.BeginArray();
  for (const auto& [start, end] : hit.Excerpt.Highlights) {
    w.BeginArray();
    w.Int(static_cast<std::int64_t>(start));
    w.Int(static_cast<std::int64_t>(end));
    w.EndArray();
  }
  w.EndArray();
  w.Key("score");
  // Only the total is written here; the five separate signals appear further down, and only in
  // debug output.
  w.Float32(static_cast<float>(hit.Score.Total));
  w.Key("facts");
  w.BeginArray();
  for (const auto& f : hit.Passage.Facts) {
    w.BeginObject();
    w.Key("id");
    w.String(f.ID.ToString());
    w.Key("subject_name");
    w.String(f.SubjectName);
    w.Key("relation_name");
    w.String(f.RelationName);
    w.Key("object_name");
    w.String(f.ObjectName);
    w.Key("confidence");
    w.Float32(f.Confidence);
    w.Key("tfidf");
    w.Float32(f.TfIdf);
    if (f.Context) {
      w.Key("context");
      w.String(*f.Context);
    }
    w.EndObject();
  }
  w.EndArray();
  if (debug) {
    w.Key("signals");
    writeSignals(w, hit.Score);
  }
  w.EndObject();
}

// Of each named document, only its id, title and weight are written; Named and Terms are left out.
// Timings become an object keyed by stage name, written in the order TimingsMs holds them.
void writeDebug(json::Writer& w, const SearchDebug& d) {
  w.BeginObject();
  w.Key("terms");
  w.BeginArray();
  for (const auto& t : d.Terms) {
    w.BeginObject();
    w.Key("term");
    w.String(t.Lexeme);
    w.Key("units");
    w.Int(t.Units);
    w.Key("titles");
    w.Int(t.Titles);
    w.Key("weight");
    w.Float32(static_cast<float>(t.Weight));
    w.EndObject();
  }
  w.EndArray();
  w.Key("named_documents");
  w.BeginArray();
  for (const auto& doc : d.NamedDocuments) {
    w.BeginObject();
    w.Key("document_id");
    w.String(doc.DocumentID.ToString());
    w.Key("title");
    w.String(doc.Title);
    w.Key("weight");
    w.Float32(static_cast<float>(doc.Weight));
    w.EndObject();
  }
  w.EndArray();
  w.Key("spread_across_documents");
  w.Bool(d.Spread);
  w.Key("candidates");
  w.Int(static_cast<std::int64_t>(d.Candidates));
  w.Key("timings_ms");
  w.BeginObject();
  for (const auto& [stage, ms] : d.TimingsMs) {
    w.Key(stage);
    w.Float32(static_cast<float>(ms));
  }
  w.EndObject();
  w.EndObject();
}

}  // namespace

void WriteJson(json::Writer& w, const SearchResult& r) {
  w.BeginObject();
  w.Key("results");
  w.BeginArray();
  // Per-hit signals follow the presence of the debug report, so they appear exactly when the
  // top-level "debug" object does.
  for (const auto& hit : r.Results) writeHit(w, hit, r.Debug.has_value());
  w.EndArray();
  if (r.Debug) {
    w.Key("debug");
    writeDebug(w, *r.Debug);
  }
  w.EndObject();
}

}  // namespace lexgraph::graph::search
