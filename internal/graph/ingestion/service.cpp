/*
 * Stores an ingest request through the repository in a fixed order: the document, its units, any
 * listed concepts and relations, then triples. Triples come from the request's own list, or, when
 * that list is absent or empty, from pattern matches on the lowercased text of each stored unit. A
 * UnitMap built during the unit loop maps codes to the IDs of units created in this call; parent
 * links and triples find their unit only through it. Outside extraction any store failure ends the
 * ingest and leaves rows already written in place. Inside extraction only cancellation or a lost
 * connection does.
 */
#include "internal/graph/ingestion/service.hpp"

#include <fmt/format.h>

#include "internal/db/errors.hpp"
#include "internal/graph/ingestion/patterns.hpp"
#include "internal/platform/text/text.hpp"

namespace lexgraph::graph::ingestion {

using repository::Concept;
using repository::Document;
using repository::Relation;
using repository::Triple;
using repository::Unit;

namespace {

// Types for names the service creates itself: entity for concepts from triples, legal_rule for
// their relations, and general for listed concepts or relations that bring no usable type.
constexpr std::string_view kEntity = "entity";
constexpr std::string_view kLegalRule = "legal_rule";
constexpr std::string_view kGeneral = "general";

// An absent type and an empty one are treated alike; a concept sent with "type": "" is stored as
// general.
std::string typeOrGeneral(const std::optional<std::string>& type) {
  return type && !type->empty() ? *type : std::string(kGeneral);
}

// Skipping on would answer success for work that never happened: a cancelled request
// (client gone, deadline, shutdown) and a lost database end the ingest.
bool cutShort(const Ctx& ctx, const Error& err) { return ctx.Done() || db::IsConnectionFailure(err); }

}  // namespace

// compilePatterns runs in the constructor, so it runs once per service, before any method can be
// called.
IngestionService::IngestionService(repository::Repository& repo) : repo_(repo) { compilePatterns(); }

// Each match fetches or creates its subject, then its object, then its relation, and only then
// inserts a triple. A failure at any of these steps skips the whole match, so a triple is inserted
// only when all three IDs exist. All triples share one doc reference built from the document and
// unit. Counts include only rows this call inserted, so a second run over the same text reports
// zero new names while still storing new triples.
Task<Result<Extracted>> IngestionService::extractTriplesFromText(Ctx ctx, const Unit& unit, const Document& doc) {
  const std::string lower = text::ToLower(unit.Text);
  const std::string docRef = repository::buildDocRef(doc, unit);
  Extracted out;
  for (PatternMatch& m : matchPatterns(lower, doc.Title)) {
    auto subject = co_await repo_.GetOrCreateConcept(ctx, m.subject, std::string(kEntity));
    if (!subject) {
      if (cutShort(ctx, subject.error())) co_return Fail(std::move(subject.error()));
      continue;
    }
    // Only rows this call inserted count as new.
    if (subject->inserted) ++out.ConceptsCreated;
    auto object = co_await repo_.GetOrCreateConcept(ctx, std::move(m.object), std::string(kEntity));
    if (!object) {
      if (cutShort(ctx, object.error())) co_return Fail(std::move(object.error()));
      continue;
    }
    if (object->inserted) ++out.ConceptsCreated;
    auto relation = co_await repo_.GetOrCreateRelation(ctx, std::move(m.relation), std::string(kLegalRule));
    if (!relation) {
      if (cutShort(ctx, relation.error())) co_return Fail(std::move(relation.error()));
      continue;
    }
    if (relation->inserted) ++out.RelationsCreated;

    Triple t;
    // Extracted triples get confidence 0.8, below the 0.9 given to triples sent in the request.
    t.Confidence = 0.8f;
    t.SubjectID = subject->record.ID;
    t.RelationID = relation->record.ID;
    t.ObjectID = object->record.ID;
    t.UnitID = unit.ID;
    t.DocRef = docRef;
    if (auto created = co_await repo_.CreateTriple(ctx, t); !created) {
      if (cutShort(ctx, created.error())) co_return Fail(std::move(created.error()));
      continue;
    }
    // A triple is appended only after CreateTriple succeeded, so Extracted.Triples lists stored
    // rows only, in match order.
    out.Triples.push_back(std::move(t));
  }
  co_return out;
}

// The unit is looked up by code among units created in this ingest. An unknown code fails before
// anything is written. A request triple without unit_code has an empty code, which matches a unit
// sent with code "". Subject and object are upserted as entities and the relation as legal_rule,
// and the triple is then inserted with confidence 0.9.
Task<Status> IngestionService::createTripleFromRequest(Ctx ctx, const TripleRequest& req, const UnitMap& unitMap) {
  auto unit = unitMap.find(req.UnitCode);
  if (unit == unitMap.end()) co_return Fail(fmt::format("unit code {} not found", req.UnitCode));

  // Parts of a triple bring no synonyms or keywords: an empty list, not NULL.
  const repository::TextList none = std::vector<std::string>{};
  auto subject = co_await repo_.UpsertConcept(ctx, req.Subject, none, std::string(kEntity));
  if (!subject) co_return Fail(Wrap("upserting subject concept", std::move(subject.error())));
  auto object = co_await repo_.UpsertConcept(ctx, req.Object, none, std::string(kEntity));
  if (!object) co_return Fail(Wrap("upserting object concept", std::move(object.error())));
  auto relation = co_await repo_.UpsertRelation(ctx, req.Relation, none, std::string(kLegalRule));
  if (!relation) co_return Fail(Wrap("upserting relation", std::move(relation.error())));

  Triple t;
  t.SubjectID = subject->ID;
  t.RelationID = relation->ID;
  t.ObjectID = object->ID;
  t.UnitID = unit->second;
  t.DocRef = req.DocRef;
  t.Confidence = 0.9f;
  // Only an absent tfidf becomes 0.5; an explicit 0 is kept.
  t.TfIdf = req.TfIdf.value_or(0.5f);
  t.IsBlacklisted = false;
  t.Context = req.Context;
  co_return co_await repo_.InsertTriple(ctx, t);
}

Task<Result<IngestResponse>> IngestionService::IngestLegalContent(Ctx ctx, const IngestRequest& req) {
  Document doc;
  doc.Title = req.Document.Title;
  doc.Type = req.Document.Type;
  doc.Number = req.Document.Number;
  doc.Year = req.Document.Year;
  doc.Authority = req.Document.Authority;
  // Every new document is stored with status active, whatever the request says.
  doc.Status = "active";
  if (auto ok = co_await repo_.CreateDocument(ctx, doc); !ok) {
    co_return Fail(Wrap("creating document", std::move(ok.error())));
  }

  IngestResponse resp;
  resp.DocumentID = doc.ID;
  UnitMap unitMap;

  for (const UnitRequest& u : req.Units) {
    Unit unit;
    unit.DocumentID = doc.ID;
    unit.Level = u.Level;
    unit.Code = u.Code;
    unit.Text = u.Text;
    unit.OrderIndex = u.OrderIndex;
    // A parent resolves only to a unit created earlier in this loop. An empty, unknown or later
    // code leaves ParentID unset instead of failing the unit.
    if (u.ParentCode && !u.ParentCode->empty()) {
      if (auto parent = unitMap.find(*u.ParentCode); parent != unitMap.end()) unit.ParentID = parent->second;
    }
    if (auto ok = co_await repo_.CreateUnit(ctx, unit); !ok) {
      // A unit without a code is named with an empty code in the error, giving "creating unit :
      // ...".
      co_return Fail(Wrap(fmt::format("creating unit {}", u.Code.value_or("")), std::move(ok.error())));
    }
    // A later unit with the same code replaces the earlier entry, so children and triples then
    // attach to the later one. Uncoded units never enter the map and so get no triples.
    if (u.Code) unitMap.insert_or_assign(*u.Code, unit.ID);
    ++resp.UnitsCreated;
  }

  if (req.Concepts) {
    for (const ConceptRequest& c : *req.Concepts) {
      auto ok = co_await repo_.UpsertConcept(ctx, c.Name, c.Synonyms, typeOrGeneral(c.Type));
      if (!ok) co_return Fail(Wrap(fmt::format("upserting concept {}", c.Name), std::move(ok.error())));
      // The count goes up for every upsert, not only new rows; a name listed twice counts two.
      ++resp.ConceptsCreated;
    }
  }

  if (req.Relations) {
    for (const RelationRequest& r : *req.Relations) {
      auto ok = co_await repo_.UpsertRelation(ctx, r.Name, r.Keywords, typeOrGeneral(r.Type));
      if (!ok) co_return Fail(Wrap(fmt::format("upserting relation {}", r.Name), std::move(ok.error())));
      ++resp.RelationsCreated;
    }
  }

  // An empty triple list acts like no list: the unit texts are searched instead.
  const bool explicitTriples = req.Triples && !req.Triples->empty();
  if (explicitTriples) {
    for (const TripleRequest& t : *req.Triples) {
      if (auto ok = co_await createTripleFromRequest(ctx, t, unitMap); !ok) {
        co_return Fail(
            Wrap(fmt::format("creating triple {}-{}-{}", t.Subject, t.Relation, t.Object), std::move(ok.error())));
      }
      ++resp.TriplesCreated;
    }
  } else {
    // UnitMap is an ordered map, so extraction visits units in code order, once per distinct code.
    for (const auto& [code, unitID] : unitMap) {
      const auto stopped = [&](Error err) {
        return Fail(Wrap(fmt::format("extracting triples from unit {}", code), std::move(err)));
      };
      // A unit that cannot be read back is left out of extraction. Read where it was
      // written: a standby may not have it yet.
      auto unit = co_await repo_.GetUnit(ctx, repo_.Primary(), unitID);
      if (!unit) {
        if (cutShort(ctx, unit.error())) co_return stopped(std::move(unit.error()));
        continue;
      }
      auto found = co_await extractTriplesFromText(ctx, *unit, doc);
      // Extraction only fails when cut short, and the wrapper adds the unit code to that error.
      if (!found) co_return stopped(std::move(found.error()));
      // Names created by extraction add to the counts already made for listed concepts and
      // relations.
      resp.TriplesCreated += static_cast<std::int64_t>(found->Triples.size());
      resp.ConceptsCreated += found->ConceptsCreated;
      resp.RelationsCreated += found->RelationsCreated;
    }
  }
  // Cancelled after the last write (the deadline, the shutdown's limit): no one is told of
  // a success.
  if (ctx.Done()) co_return Fail(ctx.Err());

  // For example, one unit whose text yields one match with two new names gives "...with 1 units,
  // extracted 1 triples, created 2 new concepts and 1 new relations".
  resp.ProcessingSummary = fmt::format(
      "Successfully ingested document '{}' with {} units, extracted {} triples, created {} new concepts and {} "
      "new relations",
      doc.Title, resp.UnitsCreated, resp.TriplesCreated, resp.ConceptsCreated, resp.RelationsCreated);
  co_return resp;
}

}  // namespace lexgraph::graph::ingestion
