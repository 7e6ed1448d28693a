/*
 * Decodes an ingest request body into IngestRequest and writes an IngestResponse as JSON.
 * readObject walks an object's members and hands each key to a per-record lambda. Known keys go to
 * a json reader for the field, or to a nested record or list reader; unknown keys are ignored. Any
 * reader returning false stops the walk and makes the whole decode false, and a null object leaves
 * its record as it was.
 */
#include <string_view>

#include "internal/graph/ingestion/service.hpp"
#include "internal/platform/json/reader.hpp"
#include "internal/platform/json/writer.hpp"

namespace lexgraph::graph::ingestion {

namespace {

using Value = rapidjson::Value;

// Calls field(key, value) for each member; false when the value is not an object or a
// field rejects its value. null leaves the record as it was.
template <class Field>
bool readObject(const Value& v, Field field) {
  if (v.IsNull()) return true;
  if (!v.IsObject()) return false;
  for (auto m = v.MemberBegin(); m != v.MemberEnd(); ++m) {
    // Members are visited in document order and the walk stops at the first rejected value, so
    // fields from earlier keys may already be written.
    if (!field(std::string_view(m->name.GetString(), m->name.GetStringLength()), m->value)) return false;
  }
  return true;
}

bool readDocument(const Value& v, DocumentRequest& d) {
  return readObject(v, [&d](std::string_view key, const Value& val) {
    if (json::KeyEquals(key, "title")) return json::ReadString(val, d.Title);
    if (json::KeyEquals(key, "type")) return json::ReadString(val, d.Type);
    if (json::KeyEquals(key, "number")) return json::ReadOptString(val, d.Number);
    if (json::KeyEquals(key, "year")) return json::ReadOptInt64(val, d.Year);
    if (json::KeyEquals(key, "authority")) return json::ReadOptString(val, d.Authority);
    // Unknown keys are accepted and ignored, as in every reader here.
    return true;
  });
}

bool readUnit(const Value& v, UnitRequest& u) {
  return readObject(v, [&u](std::string_view key, const Value& val) {
    if (json::KeyEquals(key, "level")) return json::ReadString(val, u.Level);
    if (json::KeyEquals(key, "code")) return json::ReadOptString(val, u.Code);
    if (json::KeyEquals(key, "text")) return json::ReadString(val, u.Text);
    if (json::KeyEquals(key, "parent_code")) return json::ReadOptString(val, u.ParentCode);
    if (json::KeyEquals(key, "order_index")) return json::ReadInt64(val, u.OrderIndex);
    return true;
  });
}

bool readConcept(const Value& v, ConceptRequest& c) {
  return readObject(v, [&c](std::string_view key, const Value& val) {
    if (json::KeyEquals(key, "name")) return json::ReadString(val, c.Name);
    if (json::KeyEquals(key, "synonyms")) return json::ReadStringList(val, c.Synonyms);
    if (json::KeyEquals(key, "type")) return json::ReadOptString(val, c.Type);
    return true;
  });
}

bool readRelation(const Value& v, RelationRequest& r) {
  return readObject(v, [&r](std::string_view key, const Value& val) {
    if (json::KeyEquals(key, "name")) return json::ReadString(val, r.Name);
    if (json::KeyEquals(key, "keywords")) return json::ReadStringList(val, r.Keywords);
    if (json::KeyEquals(key, "type")) return json::ReadOptString(val, r.Type);
    return true;
  });
}

bool readTriple(const Value& v, TripleRequest& t) {
  return readObject(v, [&t](std::string_view key, const Value& val) {
    if (json::KeyEquals(key, "subject")) return json::ReadString(val, t.Subject);
    if (json::KeyEquals(key, "relation")) return json::ReadString(val, t.Relation);
    if (json::KeyEquals(key, "object")) return json::ReadString(val, t.Object);
    if (json::KeyEquals(key, "unit_code")) return json::ReadString(val, t.UnitCode);
    if (json::KeyEquals(key, "doc_ref")) return json::ReadString(val, t.DocRef);
    if (json::KeyEquals(key, "tfidf")) return json::ReadOptFloat32(val, t.TfIdf);
    if (json::KeyEquals(key, "context")) return json::ReadOptString(val, t.Context);
    return true;
  });
}

// A list replaces what an earlier key gave; a null element is a zero record.
template <class T, class ReadElement>
bool readList(const Value& v, std::vector<T>& out, ReadElement readElement) {
  if (!v.IsArray()) return false;
  // Elements are read into default-constructed slots; a null element passes through readObject
  // untouched and stays a default record.
  std::vector<T> list(v.Size());
  for (rapidjson::SizeType i = 0; i < v.Size(); ++i) {
    if (!readElement(v[i], list[i])) return false;
  }
  // out changes only when every element was read, so a failed list leaves the old one in place.
  // When the key repeats, the later list replaces the earlier one whole.
  out = std::move(list);
  return true;
}

template <class T, class ReadElement>
bool readOptList(const Value& v, std::optional<std::vector<T>>& out, ReadElement readElement) {
  // Null clears an optional list to nullopt, unlike a null record, which keeps what it held.
  if (v.IsNull()) {
    out.reset();
    return true;
  }
  std::vector<T> list;
  if (!readList(v, list, readElement)) return false;
  out = std::move(list);
  return true;
}

}  // namespace

bool DecodeIngestRequest(std::string_view body, IngestRequest& out) {
  rapidjson::Document doc;
  // When this returns false, out is left untouched.
  if (!json::ParseFirstValue(body, doc)) return false;
  // A null top-level value decodes to true with out unchanged. If a later key fails, values from
  // earlier keys stay in out.
  return readObject(doc, [&out](std::string_view key, const Value& val) {
    if (json::KeyEquals(key, "document")) return readDocument(val, out.Document);
    if (json::KeyEquals(key, "units")) {
      // Units is a plain vector with no absent state, so null empties it; for the optional lists
      // below, null means absent.
      if (val.IsNull()) {
        out.Units.clear();
        return true;
      }
      return readList(val, out.Units, readUnit);
    }
    if (json::KeyEquals(key, "concepts")) return readOptList(val, out.Concepts, readConcept);
    if (json::KeyEquals(key, "relations")) return readOptList(val, out.Relations, readRelation);
    if (json::KeyEquals(key, "triples")) return readOptList(val, out.Triples, readTriple);
    return true;
  });
}

// Keys are written in this fixed order; the document id goes out as its ToString text.
void WriteJson(json::Writer& w, const IngestResponse& r) {
  w.BeginObject();
  w.Key("document_id");
  w.String(r.DocumentID.ToString());
  w.Key("units_created");
  w.Int(r.UnitsCreated);
  w.Key("triples_created");
  w.Int(r.TriplesCreated);
  w.Key("concepts_created");
  w.Int(r.ConceptsCreated);
  w.Key("relations_created");
  w.Int(r.RelationsCreated);
  w.Key("processing_summary");
  w.String(r.ProcessingSummary);
  w.EndObject();
}

}  // namespace lexgraph::graph::ingestion
