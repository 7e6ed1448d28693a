/*
 * Writes each graph record as one JSON object through a json::Writer, with keys in a fixed order.
 * Optional scalar fields are left out when unset, while text lists are always keyed and written as
 * null when never filled. Triple and TripleView share writeTripleFields, which writes keys without
 * opening or closing the object, so the view can add its joined names before closing it. QueryStar
 * nests the candidate overloads and the TripleView overload.
 */
#include "internal/graph/repository/records_json.hpp"

#include <cstddef>
#include <string_view>

namespace lexgraph::graph::repository {

namespace {

// Canonical text of an identifier, without a heap string per id.
void writeUuid(json::Writer& w, const Uuid& id) {
  // Lower-case hex. Each byte gives two digits, high nibble first, and a dash goes before bytes 4,
  // 6, 8 and 10. So 16 bytes fill the 36 characters in 8-4-4-4-12 groups: bytes 00 11 22 33 44 55
  // give "00112233-4455-".
  constexpr char hex[] = "0123456789abcdef";
  char text[36];
  std::size_t n = 0;
  for (std::size_t i = 0; i < id.bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text[n++] = '-';
    text[n++] = hex[id.bytes[i] >> 4];
    text[n++] = hex[id.bytes[i] & 0xF];
  }
  // The view spans the whole buffer by its size, so no terminating zero is needed.
  w.String(std::string_view(text, sizeof text));
}

// nullopt becomes null and an empty list becomes [], so a reader can tell a list never filled from
// one filled with nothing.
void writeTextList(json::Writer& w, const TextList& list) {
  if (!list) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& s : *list) w.String(s);
  w.EndArray();
}

void writeCandidates(json::Writer& w, const std::vector<QueryCandidate>& list) {
  w.BeginArray();
  // Uses the public QueryCandidate overload declared in the header.
  for (const auto& c : list) WriteJson(w, c);
  w.EndArray();
}

// Leaves the object open, so callers wrap it in BeginObject and EndObject, and TripleView adds its
// keys after created_at. A TripleView binds here as its Triple base.
void writeTripleFields(json::Writer& w, const Triple& t) {
  w.Key("id");
  writeUuid(w, t.ID);
  w.Key("subject_id");
  writeUuid(w, t.SubjectID);
  w.Key("relation_id");
  writeUuid(w, t.RelationID);
  w.Key("object_id");
  writeUuid(w, t.ObjectID);
  w.Key("unit_id");
  writeUuid(w, t.UnitID);
  w.Key("doc_ref");
  w.String(t.DocRef);
  w.Key("confidence");
  w.Float32(t.Confidence);
  w.Key("tfidf");
  w.Float32(t.TfIdf);
  w.Key("is_blacklisted");
  w.Bool(t.IsBlacklisted);
  // context is left out entirely when unset; it is never written as null.
  if (t.Context) {
    w.Key("context");
    w.String(*t.Context);
  }
  w.Key("created_at");
  w.Timestamp(t.CreatedAt);
}

}  // namespace

void WriteJson(json::Writer& w, const Document& d) {
  w.BeginObject();
  w.Key("id");
  writeUuid(w, d.ID);
  w.Key("title");
  w.String(d.Title);
  w.Key("type");
  w.String(d.Type);
  if (d.Number) {
    w.Key("number");
    w.String(*d.Number);
  }
  // Only nullopt omits a key here: a zero or negative year is still written as a number, and an
  // empty number or authority string is still written.
  if (d.Year) {
    w.Key("year");
    w.Int(*d.Year);
  }
  if (d.Authority) {
    w.Key("authority");
    w.String(*d.Authority);
  }
  w.Key("status");
  w.String(d.Status);
  w.Key("created_at");
  w.Timestamp(d.CreatedAt);
  w.Key("updated_at");
  w.Timestamp(d.UpdatedAt);
  w.EndObject();
}

void WriteJson(json::Writer& w, const Unit& u) {
  w.BeginObject();
  w.Key("id");
  writeUuid(w, u.ID);
  w.Key("document_id");
  writeUuid(w, u.DocumentID);
  w.Key("level");
  w.String(u.Level);
  if (u.Code) {
    w.Key("code");
    w.String(*u.Code);
  }
  w.Key("text");
  w.String(u.Text);
  if (u.ParentID) {
    w.Key("parent_id");
    writeUuid(w, *u.ParentID);
  }
  w.Key("order_index");
  w.Int(u.OrderIndex);
  w.Key("created_at");
  w.Timestamp(u.CreatedAt);
  w.EndObject();
}

void WriteJson(json::Writer& w, const Concept& c) {
  w.BeginObject();
  w.Key("id");
  writeUuid(w, c.ID);
  w.Key("name");
  w.String(c.Name);
  if (c.Description) {
    w.Key("description");
    w.String(*c.Description);
  }
  // Both lists are always keyed, unlike description, so a list never filled shows as null.
  w.Key("synonyms");
  writeTextList(w, c.Synonyms);
  w.Key("keywords");
  writeTextList(w, c.Keywords);
  w.Key("concept_type");
  w.String(c.Type);
  w.Key("created_at");
  w.Timestamp(c.CreatedAt);
  w.EndObject();
}

void WriteJson(json::Writer& w, const Relation& r) {
  w.BeginObject();
  w.Key("id");
  writeUuid(w, r.ID);
  w.Key("name");
  w.String(r.Name);
  if (r.Description) {
    w.Key("description");
    w.String(*r.Description);
  }
  w.Key("keywords");
  writeTextList(w, r.Keywords);
  w.Key("relation_type");
  w.String(r.RelationType);
  w.Key("created_at");
  w.Timestamp(r.CreatedAt);
  w.EndObject();
}

void WriteJson(json::Writer& w, const Triple& t) {
  w.BeginObject();
  writeTripleFields(w, t);
  w.EndObject();
}

void WriteJson(json::Writer& w, const TripleView& t) {
  w.BeginObject();
  writeTripleFields(w, t);
  w.Key("subject_name");
  w.String(t.SubjectName);
  w.Key("relation_name");
  w.String(t.RelationName);
  w.Key("object_name");
  w.String(t.ObjectName);
  w.Key("unit_text");
  w.String(t.UnitText);
  w.Key("document_title");
  w.String(t.DocumentTitle);
  w.EndObject();
}

void WriteJson(json::Writer& w, const QueryCandidate& c) {
  w.BeginObject();
  w.Key("type");
  w.String(c.Type);
  // Each id key appears only when its optional is set; a candidate with both set writes both.
  if (c.ConceptID) {
    w.Key("concept_id");
    writeUuid(w, *c.ConceptID);
  }
  if (c.RelationID) {
    w.Key("relation_id");
    writeUuid(w, *c.RelationID);
  }
  w.Key("name");
  w.String(c.Name);
  w.Key("score");
  w.Float32(c.Score);
  w.Key("match_type");
  w.String(c.MatchType);
  w.EndObject();
}

void WriteJson(json::Writer& w, const QueryStar& s) {
  w.BeginObject();
  w.Key("subject_candidates");
  writeCandidates(w, s.SubjectCandidates);
  w.Key("relation_candidates");
  writeCandidates(w, s.RelationCandidates);
  w.Key("object_candidates");
  writeCandidates(w, s.ObjectCandidates);
  // null when MatchingTriples is nullopt, and [] when it holds an empty list.
  w.Key("matching_triples");
  if (s.MatchingTriples) {
    w.BeginArray();
    for (const auto& t : *s.MatchingTriples) WriteJson(w, t);
    w.EndArray();
  } else {
    w.Null();
  }
  w.EndObject();
}

}  // namespace lexgraph::graph::repository
