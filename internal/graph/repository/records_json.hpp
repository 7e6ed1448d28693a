#pragma once
// JSON forms of the graph records: keys in field order, optional keys left out when absent.
#include "internal/graph/repository/records.hpp"
#include "internal/platform/json/writer.hpp"

namespace lexgraph::graph::repository {

void WriteJson(json::Writer& w, const Document& d);
void WriteJson(json::Writer& w, const Unit& u);
void WriteJson(json::Writer& w, const Concept& c);
void WriteJson(json::Writer& w, const Relation& r);
void WriteJson(json::Writer& w, const Triple& t);
// One flat object: the triple's keys, then the five joined texts.
void WriteJson(json::Writer& w, const TripleView& t);
void WriteJson(json::Writer& w, const QueryCandidate& c);
// The candidate lists are always arrays; the matching triples are null until searched.
void WriteJson(json::Writer& w, const QueryStar& s);

}  // namespace lexgraph::graph::repository
