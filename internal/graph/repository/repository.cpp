/*
 * Stores and searches the knowledge graph in PostgreSQL through db::Pool, keeping each statement
 * as a constant whose placeholders follow the order of the Params built for it. Inserts run
 * through queryOne, which executes a one-row statement and maps it with a reader function, then
 * write the generated id and times back into the caller's record. Concepts and relations share
 * generic get-or-create and upsert code, parameterised by ConceptTable and RelationTable, which
 * look the name up again when a concurrent insert wins. Candidate and star searches map their rows
 * to QueryCandidate and TripleView, and their batch forms send many queries in one QueryBatch
 * while keeping one result per query. Writes use the repository's own pool_, while reads run on
 * the pool the caller passes.
 */
#include "internal/graph/repository/repository.hpp"

#include <array>
#include <string>

#include "internal/db/pool.hpp"
#include "internal/graph/repository/row_readers.hpp"
#include "internal/graph/repository/star_query.hpp"
#include "internal/platform/text/text.hpp"

namespace lexgraph::graph::repository {
namespace {

using db::Statement;

// Parameters follow CreateDocument's Params chain, and readDocumentInserted reads the three
// returned columns in this order.
constexpr Statement kCreateDocument = R"sql(
INSERT INTO documents (title, type, number, year, authority, status)
VALUES ($1, $2, $3, $4, $5, $6)
RETURNING id, created_at, updated_at)sql";

constexpr Statement kCreateUnit = R"sql(
INSERT INTO units (document_id, level, code, text, parent_id, order_index)
VALUES ($1, $2, $3, $4, $5, $6)
RETURNING id, created_at)sql";

// Column order matches ReadUnit. kGetUnitWithDocument keeps the same unit columns first, so
// readUnitWithDocument can read the unit and then the document from one row.
constexpr Statement kGetUnit = R"sql(
SELECT id, document_id, level, code, text, parent_id, order_index, created_at
FROM units
WHERE id = $1)sql";

constexpr Statement kGetUnitWithDocument = R"sql(
SELECT u.id, u.document_id, u.level, u.code, u.text, u.parent_id, u.order_index, u.created_at,
       d.id, d.title, d.type, d.number, d.year, d.authority, d.status, d.created_at, d.updated_at
FROM units u
JOIN documents d ON u.document_id = d.id
WHERE u.id = $1)sql";

// octet_length reads a stored text's size from its header: a large text is not fetched or
// decompressed.
constexpr Statement kUnitTextBytes = "SELECT octet_length(text)::int8 FROM units WHERE id = $1";

constexpr Statement kCreateConcept = R"sql(
INSERT INTO concepts (name, description, synonyms, keywords, concept_type)
VALUES ($1, $2, $3, $4, $5)
RETURNING id, created_at)sql";

// queryOne maps only the first row. When no row matches, the result is the no-rows error that
// getOrCreate and upsert test for.
constexpr Statement kConceptByName = R"sql(
SELECT id, name, description, synonyms, keywords, concept_type, created_at
FROM concepts
WHERE name = $1)sql";

// The merge is computed from the stored row inside one statement, so concurrent merges
// cannot lose each other's entries: stored entries first, then each given entry that is
// not stored, once per occurrence.
constexpr Statement kMergeConceptSynonyms = R"sql(
UPDATE concepts
SET synonyms = COALESCE(synonyms, '{}') || ARRAY(
      SELECT g.v
      FROM unnest($1::text[]) WITH ORDINALITY AS g(v, n)
      WHERE array_position(COALESCE(synonyms, '{}'), g.v) IS NULL
      ORDER BY g.n)
WHERE id = $2
RETURNING id, name, description, synonyms, keywords, concept_type, created_at)sql";

// The candidate searches rank by the first rule that holds: lower-cased name equal to the
// term (1.0, exact), a lower-cased synonym equal to it (0.9), a keyword (concepts 0.8,
// relations 0.9), the lower-cased name containing it by LIKE (0.7, fuzzy); then by name;
// ten at most. Each rule is a tier of its own that excludes the rules before it and takes
// its own first ten by name, so that an index serves each (see db/schema.sql): the ten best
// overall are among the tiers' tens. Planned per run, because the best plan depends on how
// common the term is.
constexpr Statement kFindConceptCandidates = Statement::PlannedPerRun(R"sql(
SELECT id, name, concept_type, score, match_type
FROM (
  (SELECT id, name, concept_type, 1.0 AS score, 'exact' AS match_type
   FROM concepts
   WHERE lower(name) = $1
   ORDER BY name
   LIMIT 10)
  UNION ALL
  (SELECT id, name, concept_type, 0.9, 'synonym'
   FROM concepts
   WHERE lower_synonyms @> ARRAY[$1]
     AND lower(name) <> $1
   ORDER BY name
   LIMIT 10)
  UNION ALL
  (SELECT id, name, concept_type, 0.8, 'keyword'
   FROM concepts
   WHERE lower_keywords @> ARRAY[$1]
     AND NOT lower_synonyms @> ARRAY[$1]
     AND lower(name) <> $1
   ORDER BY name
   LIMIT 10)
  UNION ALL
  (SELECT id, name, concept_type, 0.7, 'fuzzy'
   FROM concepts
   WHERE lower(name) LIKE '%' || $1 || '%'
     AND NOT lower_keywords @> ARRAY[$1]
     AND NOT lower_synonyms @> ARRAY[$1]
     AND lower(name) <> $1
   ORDER BY name
   LIMIT 10)
) AS tiers
ORDER BY score DESC, name
LIMIT 10)sql");

constexpr Statement kCreateRelation = R"sql(
INSERT INTO relations (name, description, keywords, relation_type)
VALUES ($1, $2, $3, $4)
RETURNING id, created_at)sql";

constexpr Statement kRelationByName = R"sql(
SELECT id, name, description, keywords, relation_type, created_at
FROM relations
WHERE name = $1)sql";

// The same merge as for concept synonyms, applied to keywords. With stored {"must"} and given
// ["shall", "must", "shall"], "must" is skipped and both "shall" entries are appended, giving
// {"must", "shall", "shall"}. A NULL stored list counts as empty. An id with no row updates
// nothing, so queryOne reports no rows.
constexpr Statement kMergeRelationKeywords = R"sql(
UPDATE relations
SET keywords = COALESCE(keywords, '{}') || ARRAY(
      SELECT g.v
      FROM unnest($1::text[]) WITH ORDINALITY AS g(v, n)
      WHERE array_position(COALESCE(keywords, '{}'), g.v) IS NULL
      ORDER BY g.n)
WHERE id = $2
RETURNING id, name, description, keywords, relation_type, created_at)sql";

// The concept search's tiers without the synonym tier, and with a keyword match scored 0.9 instead
// of 0.8. For example, the term "require" finds a relation named "requires" as fuzzy at 0.7,
// unless one of its keywords is "require".
constexpr Statement kFindRelationCandidates = Statement::PlannedPerRun(R"sql(
SELECT id, name, relation_type, score, match_type
FROM (
  (SELECT id, name, relation_type, 1.0 AS score, 'exact' AS match_type
   FROM relations
   WHERE lower(name) = $1
   ORDER BY name
   LIMIT 10)
  UNION ALL
  (SELECT id, name, relation_type, 0.9, 'keyword'
   FROM relations
   WHERE lower_keywords @> ARRAY[$1]
     AND lower(name) <> $1
   ORDER BY name
   LIMIT 10)
  UNION ALL
  (SELECT id, name, relation_type, 0.7, 'fuzzy'
   FROM relations
   WHERE lower(name) LIKE '%' || $1 || '%'
     AND NOT lower_keywords @> ARRAY[$1]
     AND lower(name) <> $1
   ORDER BY name
   LIMIT 10)
) AS tiers
ORDER BY score DESC, name
LIMIT 10)sql");

// tfidf and is_blacklisted are not listed, so the table's defaults fill them. Only id and
// created_at come back, so the record keeps its own TfIdf and IsBlacklisted values, which were
// never sent.
constexpr Statement kCreateTriple = R"sql(
INSERT INTO triples (subject_id, relation_id, object_id, unit_id, doc_ref, confidence, context)
VALUES ($1, $2, $3, $4, $5, $6, $7)
RETURNING id, created_at)sql";

// Sends every column the record carries, including TfIdf and IsBlacklisted.
constexpr Statement kInsertTriple = R"sql(
INSERT INTO triples (subject_id, relation_id, object_id, unit_id, doc_ref, confidence, tfidf, is_blacklisted,
                     context)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)
RETURNING id, created_at)sql";

// The star search: the best 50 triples that match every candidate list present, with the
// names and texts joined to them. The 50 are picked from triples alone, and the joins run
// on those: exact, since every foreign key is enforced (no triple lacks its rows), and it
// spares joining every match of a common concept. Assembled from the base, a clause per
// list present and the tail; each piece's raw literal opens with a line break, and the
// base drops its own when the text is assembled.
constexpr std::string_view kStarBase = R"sql(
SELECT t.id, t.subject_id, t.relation_id, t.object_id, t.unit_id, t.doc_ref, t.confidence, t.tfidf,
       t.is_blacklisted, t.context, t.created_at,
       cs.name as subject_name, cr.name as relation_name, co.name as object_name,
       u.text as unit_text, d.title as document_title
FROM (
  SELECT *
  FROM triples
  WHERE is_blacklisted = false)sql";
// Indexed by each list's bit in starStatement's mask. Each clause ends at the dollar sign, so the
// placeholder number and the closing parenthesis can be appended.
constexpr std::array<std::string_view, 3> kStarClauses = {
    "\n    AND subject_id = ANY($",
    "\n    AND relation_id = ANY($",
    "\n    AND object_id = ANY($",
};
// The LIMIT applies inside the subquery, before any join. The outer ORDER BY repeats the ranking
// because a join does not keep the subquery's row order. NULLS LAST puts triples with no tfidf
// after all scored ones.
constexpr std::string_view kStarTail = R"sql(
  ORDER BY tfidf DESC NULLS LAST, confidence DESC, created_at DESC
  LIMIT 50
) AS t
JOIN concepts cs ON t.subject_id = cs.id
JOIN relations cr ON t.relation_id = cr.id
JOIN concepts co ON t.object_id = co.id
JOIN units u ON t.unit_id = u.id
JOIN documents d ON u.document_id = d.id
ORDER BY t.tfidf DESC NULLS LAST, t.confidence DESC, t.created_at DESC)sql";

// The eight forms of the star search, by which lists are present (bit 0 subjects, bit 1
// relations, bit 2 objects), assembled once.
Statement starStatement(unsigned lists) {
  // A function-local static, so the eight texts are built once, on the first call, under the
  // language's thread-safe initialisation.
  static const std::array<Statement, 8> forms = [] {
    std::array<std::string, 8> texts;
    for (unsigned mask = 0; mask < 8; ++mask) {
      std::string& text = texts[mask];
      // substr(1) drops the line break that the base's raw literal opens with.
      text = kStarBase.substr(1);
      // Placeholders number only the lists present, so they stay dense and match the order in
      // which BuildStarQuery adds arrays. Mask 5 (subjects and objects) gives subject_id = ANY($1)
      // and object_id = ANY($2). Mask 0 adds no clause and ranks every triple that is not
      // blacklisted.
      int argCount = 0;
      for (unsigned list = 0; list < 3; ++list) {
        if (!(mask & (1u << list))) continue;
        text.append(kStarClauses[list]).append(std::to_string(++argCount)).append(")");
      }
      text += kStarTail;
    }
    return std::array<Statement, 8>{Statement::Assembled(texts[0]), Statement::Assembled(texts[1]),
                                    Statement::Assembled(texts[2]), Statement::Assembled(texts[3]),
                                    Statement::Assembled(texts[4]), Statement::Assembled(texts[5]),
                                    Statement::Assembled(texts[6]), Statement::Assembled(texts[7])};
  }();
  // lists indexes the array directly, so it must be below 8; BuildStarQuery sets only bits 0 to 2.
  return forms[lists];
}

// Runs a single-row statement and maps its row; the no-rows error when there is none.
template <class Read>
auto queryOne(db::Pool& pool, Ctx ctx, Statement sql, db::Params params, Read read)
    -> Task<Result<std::invoke_result_t<Read, db::RowReader&>>> {
  // A missing row comes back as the pool's error, which callers tell apart with db::IsNoRows.
  auto rows = co_await pool.QueryRow(std::move(ctx), sql, std::move(params));
  if (!rows) co_return Fail(rows.error());
  db::RowReader r(*rows, 0);
  // The read function makes no checks of its own. Check afterwards reports whether any field read
  // failed, and in that case the mapped value is dropped.
  auto value = read(r);
  if (auto ok = r.Check(); !ok) co_return Fail(ok.error());
  co_return value;
}

std::pair<Unit, Document> readUnitWithDocument(db::RowReader& r) {
  // The unit is read into a local first, so its columns are consumed before ReadDocument starts on
  // the document columns.
  Unit u = ReadUnit(r);
  return {std::move(u), ReadDocument(r)};
}

// Reads columns in the order kConceptByName and kMergeConceptSynonyms select them; a NULL list
// stays nullopt.
Concept readConcept(db::RowReader& r) {
  Concept c;
  c.ID = r.Uuid();
  c.Name = r.Text();
  c.Description = r.OptText();
  c.Synonyms = r.OptTextArray();
  c.Keywords = r.OptTextArray();
  c.Type = r.Text();
  c.CreatedAt = r.Timestamp();
  return c;
}

Relation readRelation(db::RowReader& r) {
  Relation rel;
  rel.ID = r.Uuid();
  rel.Name = r.Text();
  rel.Description = r.OptText();
  rel.Keywords = r.OptTextArray();
  rel.RelationType = r.Text();
  rel.CreatedAt = r.Timestamp();
  return rel;
}

// Field order mirrors kStarBase's select list: the eleven triple columns, then the five joined
// names.
TripleView readTripleView(db::RowReader& r) {
  TripleView v;
  v.ID = r.Uuid();
  v.SubjectID = r.Uuid();
  v.RelationID = r.Uuid();
  v.ObjectID = r.Uuid();
  v.UnitID = r.Uuid();
  v.DocRef = r.Text();
  v.Confidence = r.Float4();
  v.TfIdf = r.Float4();
  v.IsBlacklisted = r.Bool();
  v.Context = r.OptText();
  v.CreatedAt = r.Timestamp();
  v.SubjectName = r.Text();
  v.RelationName = r.Text();
  v.ObjectName = r.Text();
  v.UnitText = r.Text();
  v.DocumentTitle = r.Text();
  return v;
}

// The identifier and creation time an insert returns.
struct Inserted {
  Uuid id;
  Time createdAt;
};
// id is read before created_at, the order every insert's RETURNING gives.
Inserted readInserted(db::RowReader& r) {
  Uuid id = r.Uuid();
  return {id, r.Timestamp()};
}

// A document also returns its update time.
struct DocumentInserted : Inserted {
  Time updatedAt;
};
// kCreateDocument returns updated_at after the two shared columns, so it is read last.
DocumentInserted readDocumentInserted(db::RowReader& r) {
  Inserted inserted = readInserted(r);
  return {inserted, r.Timestamp()};
}

// Runs an insert that returns the generated id and creation time into the caller's record.
Task<Status> insertReturning(db::Pool& pool, Ctx ctx, Statement sql, db::Params params, Uuid& id, Time& createdAt) {
  // id and createdAt are written only after success, so a failed insert leaves the caller's record
  // as it was.
  auto row = co_await queryOne(pool, std::move(ctx), sql, std::move(params), readInserted);
  if (!row) co_return Fail(row.error());
  id = row->id;
  createdAt = row->createdAt;
  co_return Status{};
}

// Reads rows of a candidate search; the record's own type is dropped.
Result<std::optional<std::vector<QueryCandidate>>> readCandidates(const db::Rows& rows, bool concepts) {
  // Stays nullopt when there are no rows, so no match yields nullopt rather than an empty list.
  std::optional<std::vector<QueryCandidate>> out;
  for (int i = 0; i < rows.size(); ++i) {
    db::RowReader r(rows, i);
    QueryCandidate c;
    // The columns are id, name, the record's own type (read and discarded), score and match_type,
    // matching the select lists of both candidate searches.
    auto id = r.Uuid();
    c.Name = r.Text();
    (void)r.Text();
    c.Score = r.Float4();
    c.MatchType = r.Text();
    // A failed read in any row fails the whole result, and the rows already read are discarded.
    if (auto ok = r.Check(); !ok) return Fail(ok.error());
    // Every concept candidate is tagged "subject", even one later used in an object list, and
    // every relation candidate is tagged "relation".
    if (concepts) {
      c.Type = "subject";
      c.ConceptID = id;
    } else {
      c.Type = "relation";
      c.RelationID = id;
    }
    if (!out) out.emplace();
    out->push_back(std::move(c));
  }
  return out;
}

// What a concept or a relation table needs for get-or-create and upsert.
struct ConceptTable {
  using Record = Concept;
  static constexpr Statement byName = kConceptByName;
  static constexpr Statement merge = kMergeConceptSynonyms;
  static Record read(db::RowReader& r) { return readConcept(r); }
  // Keywords start as an empty list rather than nullopt, so a new concept stores an empty keyword
  // array; description stays unset.
  static Record fresh(std::string name, std::string type, TextList list) {
    Concept c;
    c.Name = std::move(name);
    c.Type = std::move(type);
    c.Synonyms = std::move(list);
    c.Keywords = std::vector<std::string>{};
    return c;
  }
  // Goes through Repository::CreateConcept, which fills the record's id and creation time on
  // success.
  static Task<Status> insert(Repository& repo, Ctx ctx, Record& rec) { return repo.CreateConcept(std::move(ctx), rec); }
};

struct RelationTable {
  using Record = Relation;
  static constexpr Statement byName = kRelationByName;
  static constexpr Statement merge = kMergeRelationKeywords;
  static Record read(db::RowReader& r) { return readRelation(r); }
  // Keywords take the given list as it is; description stays unset.
  static Record fresh(std::string name, std::string type, TextList list) {
    Relation rel;
    rel.Name = std::move(name);
    rel.RelationType = std::move(type);
    rel.Keywords = std::move(list);
    return rel;
  }
  static Task<Status> insert(Repository& repo, Ctx ctx, Record& rec) {
    return repo.CreateRelation(std::move(ctx), rec);
  }
};

template <class Table>
Task<Result<typename Table::Record>> lookupByName(db::Pool& pool, Ctx ctx, const std::string& name) {
  return queryOne(pool, std::move(ctx), Table::byName, db::Params().Text(name), Table::read);
}

template <class Table>
Task<Result<Obtained<typename Table::Record>>> getOrCreate(Repository& repo, db::Pool& pool, Ctx ctx, std::string name,
                                                           std::string type) {
  // ctx is passed as a copy because the insert and a second lookup may still need it.
  auto found = co_await lookupByName<Table>(pool, ctx, name);
  if (found) co_return Obtained<typename Table::Record>{std::move(*found), false};
  // Any error other than no rows ends the call here; only a missing name leads to an insert.
  if (!db::IsNoRows(found.error())) co_return Fail(found.error());
  // The new record gets an empty list and the type exactly as given, even when empty; only upsert
  // supplies a default type.
  auto rec = Table::fresh(name, std::move(type), std::vector<std::string>{});
  auto ins = co_await Table::insert(repo, ctx, rec);
  // true marks a row this call created; both lookup paths return false.
  if (ins) co_return Obtained<typename Table::Record>{std::move(rec), true};
  // Another request inserted the same name first: theirs is the row.
  if (!db::IsUniqueViolation(ins.error())) co_return Fail(ins.error());
  // If this second lookup finds nothing, its no-rows error is returned as a failure.
  auto winner = co_await lookupByName<Table>(pool, ctx, name);
  if (!winner) co_return Fail(winner.error());
  co_return Obtained<typename Table::Record>{std::move(*winner), false};
}

template <class Table>
Task<Result<typename Table::Record>> upsert(Repository& repo, db::Pool& pool, Ctx ctx, std::string name, TextList list,
                                            std::string type) {
  // Computed before list is copied into a fresh record. A nullopt or empty list needs no merge
  // statement.
  bool nothingToMerge = !list || list->empty();
  auto found = co_await lookupByName<Table>(pool, ctx, name);
  if (!found) {
    if (!db::IsNoRows(found.error())) co_return Fail(found.error());
    // An empty type becomes "general" only when creating; an existing row keeps its type.
    auto rec = Table::fresh(name, type.empty() ? "general" : std::move(type), list);
    auto ins = co_await Table::insert(repo, ctx, rec);
    // The list already went into the new row, so no merge follows.
    if (ins) co_return rec;
    if (!db::IsUniqueViolation(ins.error())) co_return Fail(ins.error());
    // Lost the race for a new name: merge into the winner's row instead.
    found = co_await lookupByName<Table>(pool, ctx, name);
    if (!found) co_return Fail(found.error());
  }
  // An existing row with nothing to merge is returned as read, with no write.
  if (nothingToMerge) co_return std::move(*found);
  // The merged row is read back through Table::read, so the result also includes entries that
  // other writers merged. For example, stored {"boss"} with list ["firm", "boss"] returns {"boss",
  // "firm"}.
  co_return co_await queryOne(pool, ctx, Table::merge, db::Params().TextArray(list).Uuid(found->ID), Table::read);
}

// The term as the searches compare it; empty when there is nothing to search for.
std::string normalisedTerm(std::string_view term) { return text::ToLower(text::TrimSpace(term)); }

// A term that trims to nothing returns nullopt without a query, the same value a search with no
// rows gives. Otherwise "  Employer " is searched as "employer".
Task<Result<std::optional<std::vector<QueryCandidate>>>> findCandidates(db::Pool& pool, Ctx ctx, Statement sql,
                                                                        std::string term, bool concepts) {
  std::string normalised = normalisedTerm(term);
  if (normalised.empty()) co_return std::nullopt;
  auto rows = co_await pool.Query(std::move(ctx), sql, db::Params().Text(normalised));
  if (!rows) co_return Fail(rows.error());
  co_return readCandidates(*rows, concepts);
}

}  // namespace

Task<Status> Repository::CreateDocument(Ctx ctx, Document& doc) {
  db::Params params;
  // The order must follow $1 to $6 of kCreateDocument.
  params.Text(doc.Title).Text(doc.Type).OptText(doc.Number).OptInt8(doc.Year).OptText(doc.Authority).Text(doc.Status);
  auto row = co_await queryOne(pool_, std::move(ctx), kCreateDocument, std::move(params), readDocumentInserted);
  if (!row) co_return Fail(row.error());
  // Fields are set only on success, so a failed insert leaves doc unchanged.
  doc.ID = row->id;
  doc.CreatedAt = row->createdAt;
  doc.UpdatedAt = row->updatedAt;
  co_return Status{};
}

Task<Status> Repository::CreateUnit(Ctx ctx, Unit& unit) {
  co_return co_await insertReturning(pool_, std::move(ctx), kCreateUnit,
                                     db::Params()
                                         .Uuid(unit.DocumentID)
                                         .Text(unit.Level)
                                         .OptText(unit.Code)
                                         .Text(unit.Text)
                                         .OptUuid(unit.ParentID)
                                         .Int8(unit.OrderIndex),
                                     unit.ID, unit.CreatedAt);
}

// Reads run on the pool the caller passes, not on pool_. A missing id gives the no-rows error.
Task<Result<Unit>> Repository::GetUnit(Ctx ctx, db::Pool& on, Uuid id) {
  return queryOne(on, std::move(ctx), kGetUnit, db::Params().Uuid(id), ReadUnit);
}

Task<Result<std::pair<Unit, Document>>> Repository::GetUnitsWithDocument(Ctx ctx, db::Pool& on, Uuid unitID) {
  return queryOne(on, std::move(ctx), kGetUnitWithDocument, db::Params().Uuid(unitID), readUnitWithDocument);
}

// A unit that does not exist gives the no-rows error, not zero.
Task<Result<std::int64_t>> Repository::UnitTextBytes(Ctx ctx, db::Pool& on, Uuid unitID) {
  return queryOne(on, std::move(ctx), kUnitTextBytes, db::Params().Uuid(unitID),
                  [](db::RowReader& r) { return r.Int8(); });
}

Task<Status> Repository::CreateConcept(Ctx ctx, Concept& rec) {
  co_return co_await insertReturning(pool_, std::move(ctx), kCreateConcept,
                                     db::Params()
                                         .Text(rec.Name)
                                         .OptText(rec.Description)
                                         .TextArray(rec.Synonyms)
                                         .TextArray(rec.Keywords)
                                         .Text(rec.Type),
                                     rec.ID, rec.CreatedAt);
}

Task<Result<Obtained<Concept>>> Repository::GetOrCreateConcept(Ctx ctx, std::string name, std::string conceptType) {
  return getOrCreate<ConceptTable>(*this, pool_, std::move(ctx), std::move(name), std::move(conceptType));
}

Task<Result<Concept>> Repository::UpsertConcept(Ctx ctx, std::string name, TextList synonyms, std::string conceptType) {
  return upsert<ConceptTable>(*this, pool_, std::move(ctx), std::move(name), std::move(synonyms),
                              std::move(conceptType));
}

Task<Result<std::optional<std::vector<QueryCandidate>>>> Repository::FindConceptCandidates(Ctx ctx, db::Pool& on,
                                                                                           std::string term) {
  return findCandidates(on, std::move(ctx), kFindConceptCandidates, std::move(term), true);
}

Task<Status> Repository::CreateRelation(Ctx ctx, Relation& relation) {
  co_return co_await insertReturning(pool_, std::move(ctx), kCreateRelation,
                                     db::Params()
                                         .Text(relation.Name)
                                         .OptText(relation.Description)
                                         .TextArray(relation.Keywords)
                                         .Text(relation.RelationType),
                                     relation.ID, relation.CreatedAt);
}

Task<Result<Obtained<Relation>>> Repository::GetOrCreateRelation(Ctx ctx, std::string name, std::string relationType) {
  return getOrCreate<RelationTable>(*this, pool_, std::move(ctx), std::move(name), std::move(relationType));
}

Task<Result<Relation>> Repository::UpsertRelation(Ctx ctx, std::string name, TextList keywords,
                                                  std::string relationType) {
  return upsert<RelationTable>(*this, pool_, std::move(ctx), std::move(name), std::move(keywords),
                               std::move(relationType));
}

Task<Result<std::optional<std::vector<QueryCandidate>>>> Repository::FindRelationCandidates(Ctx ctx, db::Pool& on,
                                                                                            std::string term) {
  return findCandidates(on, std::move(ctx), kFindRelationCandidates, std::move(term), false);
}

Task<Status> Repository::CreateTriple(Ctx ctx, Triple& triple) {
  co_return co_await insertReturning(pool_, std::move(ctx), kCreateTriple,
                                     db::Params()
                                         .Uuid(triple.SubjectID)
                                         .Uuid(triple.RelationID)
                                         .Uuid(triple.ObjectID)
                                         .Uuid(triple.UnitID)
                                         .Text(triple.DocRef)
                                         .Float4(triple.Confidence)
                                         .OptText(triple.Context),
                                     triple.ID, triple.CreatedAt);
}

Task<Status> Repository::InsertTriple(Ctx ctx, Triple& triple) {
  co_return co_await insertReturning(pool_, std::move(ctx), kInsertTriple,
                                     db::Params()
                                         .Uuid(triple.SubjectID)
                                         .Uuid(triple.RelationID)
                                         .Uuid(triple.ObjectID)
                                         .Uuid(triple.UnitID)
                                         .Text(triple.DocRef)
                                         .Float4(triple.Confidence)
                                         .Float4(triple.TfIdf)
                                         .Bool(triple.IsBlacklisted)
                                         .OptText(triple.Context),
                                     triple.ID, triple.CreatedAt);
}

// Candidates without the id their list uses are skipped: a subject or object needs ConceptID, and
// a relation needs RelationID. A list left empty adds no condition rather than matching nothing.
// For example, two subjects, no relations and one object give lists = 5, with args holding the
// subject array and then the object array for $1 and $2.
std::pair<Statement, db::Params> BuildStarQuery(const QueryStar& star) {
  std::vector<Uuid> subjectIDs, relationIDs, objectIDs;
  for (const auto& c : star.SubjectCandidates) {
    if (c.ConceptID) subjectIDs.push_back(*c.ConceptID);
  }
  for (const auto& c : star.RelationCandidates) {
    if (c.RelationID) relationIDs.push_back(*c.RelationID);
  }
  for (const auto& c : star.ObjectCandidates) {
    if (c.ConceptID) objectIDs.push_back(*c.ConceptID);
  }
  db::Params args;
  unsigned lists = 0;
  // list counts every list, empty or not, so each list keeps its own bit.
  for (unsigned list = 0; const auto* ids : {&subjectIDs, &relationIDs, &objectIDs}) {
    if (!ids->empty()) {
      lists |= 1u << list;
      args.UuidArray(*ids);
    }
    ++list;
  }
  return {starStatement(lists), std::move(args)};
}

namespace {

// Takes the Result so that a batch entry's own error passes straight through. Zero rows give
// nullopt rather than an empty list.
Result<StarTriples> readTriples(const Result<db::Rows>& rows) {
  if (!rows) return Fail(rows.error());
  StarTriples out;
  for (int i = 0; i < rows->size(); ++i) {
    db::RowReader r(*rows, i);
    TripleView v = readTripleView(r);
    if (auto ok = r.Check(); !ok) return Fail(ok.error());
    if (!out) out.emplace();
    out->push_back(std::move(v));
  }
  return out;
}

Task<Result<StarTriples>> findTriples(db::Pool& pool, Ctx ctx, Statement sql, db::Params args) {
  co_return readTriples(co_await pool.Query(std::move(ctx), sql, std::move(args)));
}

Task<Result<std::vector<Result<StarTriples>>>> findTriplesOfStars(db::Pool& pool, Ctx ctx,
                                                                  std::vector<db::Query> queries) {
  auto batch = co_await pool.QueryBatch(std::move(ctx), std::move(queries));
  // Only a failure of the batch as a whole fails the call; each query's failure stays in its own
  // entry.
  if (!batch) co_return Fail(batch.error());
  std::vector<Result<StarTriples>> out;
  out.reserve(batch->size());
  for (const auto& rows : *batch) out.push_back(readTriples(rows));
  co_return out;
}

}  // namespace

// The star is read before the search starts, so the caller need not keep it.
Task<Result<std::optional<std::vector<TripleView>>>> Repository::FindTriplesByStar(Ctx ctx, db::Pool& on,
                                                                                   const QueryStar& star) {
  auto [sql, args] = BuildStarQuery(star);
  return findTriples(on, std::move(ctx), sql, std::move(args));
}

// Likewise the stars.
Task<Result<std::vector<Result<StarTriples>>>> Repository::FindTriplesByStars(Ctx ctx, db::Pool& on,
                                                                              const std::vector<QueryStar>& stars) {
  std::vector<db::Query> queries;
  queries.reserve(stars.size());
  for (const QueryStar& star : stars) {
    auto [sql, args] = BuildStarQuery(star);
    // Queries are pushed in star order, and findTriplesOfStars keeps the results in batch order.
    queries.push_back(db::Query{sql, std::move(args)});
  }
  return findTriplesOfStars(on, std::move(ctx), std::move(queries));
}

Task<Result<std::vector<TermCandidates>>> Repository::FindCandidatesOfTerms(Ctx ctx, db::Pool& on,
                                                                            std::vector<std::string> terms) {
  // Two searches per term that has something to search for; a blank term asks nothing.
  std::vector<db::Query> queries;
  // asked marks which terms got queries, so the reading loop can skip blank terms and still pair
  // each result with its term.
  std::vector<bool> asked(terms.size());
  for (std::size_t i = 0; i < terms.size(); ++i) {
    std::string normalised = normalisedTerm(terms[i]);
    if (normalised.empty()) continue;
    asked[i] = true;
    // Each term sends the concept query first and the relation query second. The reading loop
    // takes results two at a time in this same order.
    queries.push_back(db::Query{kFindConceptCandidates, db::Params().Text(normalised)});
    queries.push_back(db::Query{kFindRelationCandidates, db::Params().Text(normalised)});
  }
  std::vector<Result<db::Rows>> rows;
  // With no term to search, no batch is sent and every entry of out stays default-constructed.
  if (!queries.empty()) {
    auto batch = co_await on.QueryBatch(std::move(ctx), std::move(queries));
    if (!batch) co_return Fail(batch.error());
    rows = std::move(*batch);
  }
  // For example, terms ["Fine", "  ", "tax"] send four queries: out[0] gets the first two results,
  // out[1] stays default, and out[2] gets the last two.
  std::vector<TermCandidates> out(terms.size());
  auto next = rows.begin();
  // Each search keeps its own Result, so a failed query marks only that term's list and the other
  // results are still read.
  const auto read = [](const Result<db::Rows>& r, bool concepts) -> Result<Candidates> {
    if (!r) return Fail(r.error());
    return readCandidates(*r, concepts);
  };
  for (std::size_t i = 0; i < terms.size(); ++i) {
    if (!asked[i]) continue;
    out[i].Concepts = read(*next++, true);
    out[i].Relations = read(*next++, false);
  }
  co_return out;
}

}  // namespace lexgraph::graph::repository
