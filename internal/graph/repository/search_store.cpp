#include "internal/graph/repository/search_store.hpp"

#include <algorithm>
#include <charconv>

#include "internal/db/pool.hpp"
#include "internal/graph/repository/row_readers.hpp"

namespace lexgraph::graph::repository {
namespace {

using db::Statement;

// How many units hold each term. A common term's count comes from the statistics ANALYZE
// keeps for the planner (the most common lexemes of the column and the share of rows holding
// each), which costs nothing; any other term is rare enough to count, and counting stops at
// the cap all the same. A table never analysed has no such statistics: it is counted.
constexpr Statement kQuestionTerms = Statement::PlannedPerRun(R"sql(
WITH q AS MATERIALIZED (
  SELECT x.lexeme, x.positions
  FROM unnest(lexgraph_search_question(left($1, 20000))) AS x
  ORDER BY x.positions[1], x.lexeme
  LIMIT $2),
common AS MATERIALIZED (
  SELECT m.lexeme, (s.most_common_elem_freqs[m.n] * greatest(c.reltuples, 0))::bigint AS units
  FROM pg_stats s
  CROSS JOIN LATERAL unnest(s.most_common_elems::text::text[]) WITH ORDINALITY AS m (lexeme, n)
  JOIN pg_class c ON c.oid = 'unit_search'::regclass
  WHERE s.schemaname = current_schema() AND s.tablename = 'unit_search' AND s.attname = 'tsv'
    AND m.lexeme IN (SELECT lexeme FROM q))
SELECT q.lexeme, array_to_string(q.positions, ','),
       coalesce((SELECT greatest(c.units, 1) FROM common c WHERE c.lexeme = q.lexeme),
                (SELECT count(*) FROM (SELECT 1 FROM unit_search s
                                       WHERE s.tsv @@ lexgraph_search_lexeme(q.lexeme) LIMIT $3) c)),
       (SELECT count(*) FROM document_search d WHERE d.tsv @@ lexgraph_search_lexeme(q.lexeme))
FROM q
ORDER BY q.positions[1], q.lexeme)sql");

// The planner's row estimate is close enough once the table is large, and counting it
// would cost more than the search.
constexpr Statement kCorpusSize = R"sql(
SELECT CASE WHEN c.reltuples >= 50000 THEN c.reltuples::bigint ELSE (SELECT count(*) FROM unit_search) END,
       (SELECT count(*) FROM document_search)
FROM pg_class c
WHERE c.oid = 'unit_search'::regclass)sql";

// Each matching document with the question terms its title holds and the number of terms
// its title has; the most matching first, a bounded number of them.
constexpr Statement kTitleMatches = Statement::PlannedPerRun(R"sql(
SELECT d.document_id, doc.title,
       ARRAY(SELECT array_position($1::text[], x)::text FROM unnest(tsvector_to_array(d.tsv)) x
             WHERE x = ANY($1::text[])),
       length(d.tsv)::bigint
FROM document_search d
JOIN documents doc ON doc.id = d.document_id
WHERE d.tsv @@ $2::tsquery
ORDER BY ts_rank(d.tsv, $2::tsquery) DESC, d.document_id
LIMIT 200)sql");

// The candidates are picked (by a plain rank, then id) before their hits and fact terms are
// read, so that only the chosen ones pay for that. A unit's hits are cut out of its vector by
// marking the question's lexemes and keeping the marked ones, each found by a binary search
// (vectors are stored unmarked), rather than by walking all its lexemes; the vector is read
// again by key for the chosen ones, so that the sort that chooses them carries no vector. A candidate's facts are read
// through the unit's index, and their concepts by key: whatever the sizes, each costs a few probes.
constexpr Statement kCandidates = Statement::PlannedPerRun(R"sql(
SELECT p.unit_id, p.document_id, p.words::bigint,
       ARRAY(SELECT array_position($1::text[], x.lexeme) || ':' || coalesce(array_to_string(x.positions, ','), '')
             FROM unnest((SELECT ts_filter(setweight(u.tsv, 'A', $1::text[]), '{a}')
                          FROM unit_search u WHERE u.unit_id = p.unit_id)) x),
       ARRAY(SELECT array_position($1::text[], y.lexeme)::text
             FROM triples t
             CROSS JOIN LATERAL (VALUES (t.subject_id), (t.object_id)) e (concept_id)
             CROSS JOIN LATERAL unnest((SELECT c.tsv FROM concept_search c WHERE c.concept_id = e.concept_id)) y
             WHERE t.unit_id = p.unit_id AND NOT t.is_blacklisted AND y.lexeme = ANY($1::text[]))
FROM (SELECT s.unit_id, s.document_id, s.words
      FROM unit_search s
      JOIN documents d ON d.id = s.document_id
      WHERE s.tsv @@ $2::tsquery
        AND ($3::text IS NULL OR d.type = $3)
        AND ($4::uuid[] IS NULL OR s.document_id = ANY($4::uuid[]))
        AND ($5::bigint IS NULL OR d.year >= $5)
        AND ($6::bigint IS NULL OR d.year <= $6)
      ORDER BY ts_rank(s.tsv, $2::tsquery) DESC, s.unit_id
      LIMIT $7) p)sql");

constexpr Statement kPassageUnits = R"sql(
SELECT u.id, u.document_id, u.level, u.code, left(u.text, $2::integer), u.parent_id, u.order_index, u.created_at,
       d.id, d.title, d.type, d.number, d.year, d.authority, d.status, d.created_at, d.updated_at
FROM units u
JOIN documents d ON d.id = u.document_id
WHERE u.id = ANY($1::uuid[]))sql";

// Parent links come from one ingest, parents first, so they form no cycle; the depth bound
// holds even if a row were edited into one.
constexpr Statement kPassagePaths = R"sql(
WITH RECURSIVE up (unit_id, ancestor, depth) AS (
  SELECT u.id, u.parent_id, 1 FROM units u WHERE u.id = ANY($1::uuid[]) AND u.parent_id IS NOT NULL
  UNION ALL
  SELECT up.unit_id, p.parent_id, up.depth + 1
  FROM up JOIN units p ON p.id = up.ancestor
  WHERE p.parent_id IS NOT NULL AND up.depth < 64)
SELECT up.unit_id, a.id, a.level, a.code
FROM up JOIN units a ON a.id = up.ancestor
ORDER BY up.unit_id, up.depth DESC)sql";

// The star search's order (tf-idf, confidence, newest), then id so that ties read the same
// every time.
constexpr Statement kPassageFacts = R"sql(
SELECT f.unit_id, f.id, f.subject_name, f.relation_name, f.object_name, f.confidence, f.tfidf, f.context
FROM (SELECT t.unit_id, t.id, cs.name AS subject_name, cr.name AS relation_name, co.name AS object_name,
             t.confidence, t.tfidf, t.context,
             row_number() OVER (PARTITION BY t.unit_id
                                ORDER BY t.tfidf DESC NULLS LAST, t.confidence DESC, t.created_at DESC, t.id) AS n
      FROM triples t
      JOIN concepts cs ON cs.id = t.subject_id
      JOIN relations cr ON cr.id = t.relation_id
      JOIN concepts co ON co.id = t.object_id
      WHERE t.unit_id = ANY($1::uuid[]) AND NOT t.is_blacklisted) f
WHERE f.n <= 5
ORDER BY f.unit_id, f.n)sql";

constexpr Statement kMatchWords = R"sql(
SELECT m.w, m.terms
FROM (SELECT w, ARRAY(SELECT array_position($2::text[], x.lexeme)::text
                      FROM unnest(lexgraph_search_vector(w)) x WHERE x.lexeme = ANY($2::text[])) AS terms
      FROM unnest($1::text[]) AS w) m
WHERE cardinality(m.terms) > 0)sql";

// Reads "3" or "1,4,9"; anything else yields what was read before it.
std::vector<int> parseInts(std::string_view s) {
  std::vector<int> out;
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) {
    int v = 0;
    auto [next, ec] = std::from_chars(p, end, v);
    if (ec != std::errc()) break;
    out.push_back(v);
    p = next;
    if (p < end && *p == ',') ++p;
  }
  return out;
}

// Term indexes come back from array_position, counted from 1.
std::vector<int> termIndexes(const std::optional<std::vector<std::string>>& items) {
  std::vector<int> out;
  if (!items) return out;
  for (const auto& item : *items) {
    auto v = parseInts(item);
    if (!v.empty() && v[0] >= 1) out.push_back(v[0] - 1);
  }
  return out;
}

template <class T, class Read>
Result<std::vector<T>> readAll(const db::Rows& rows, Read read) {
  std::vector<T> out;
  out.reserve(static_cast<std::size_t>(rows.size()));
  for (int i = 0; i < rows.size(); ++i) {
    db::RowReader r(rows, i);
    out.push_back(read(r));
    if (auto ok = r.Check(); !ok) return Fail(ok.error());
  }
  return out;
}

Result<std::vector<TitleMatch>> readTitles(const db::Rows& rows) {
  return readAll<TitleMatch>(rows, [](db::RowReader& r) {
    TitleMatch m;
    m.DocumentID = r.Uuid();
    m.Title = r.Text();
    m.Terms = termIndexes(r.OptTextArray());
    m.TitleTerms = r.Int8();
    return m;
  });
}

Result<std::vector<SearchCandidate>> readCandidates(const db::Rows& rows) {
  return readAll<SearchCandidate>(rows, [](db::RowReader& r) {
    SearchCandidate c;
    c.UnitID = r.Uuid();
    c.DocumentID = r.Uuid();
    c.Words = r.Int8();
    if (auto hits = r.OptTextArray()) {
      for (const auto& item : *hits) {
        auto colon = item.find(':');
        if (colon == std::string::npos) continue;
        auto term = parseInts(std::string_view(item).substr(0, colon));
        if (term.empty() || term[0] < 1) continue;
        c.Hits.push_back(TermHits{term[0] - 1, parseInts(std::string_view(item).substr(colon + 1))});
      }
    }
    c.FactTerms = termIndexes(r.OptTextArray());
    return c;
  });
}

}  // namespace

std::string LexemeQuery(const std::vector<std::string>& lexemes, char op) {
  std::string out;
  for (const auto& lexeme : lexemes) {
    if (!out.empty()) out.append(" ").append(1, op).append(" ");
    out += '\'';
    for (char c : lexeme) {
      if (c == '\'') out += '\'';
      if (c == '\\') out += '\\';
      out += c;
    }
    out += '\'';
  }
  return out;
}

Task<Result<QuestionStats>> SearchStore::AnalyseQuestion(Ctx ctx, db::Pool& on, std::string text, int maxTerms,
                                                         std::int64_t unitCap) const {
  std::vector<db::Query> queries;
  queries.push_back(db::Query{kQuestionTerms, db::Params().Text(text).Int8(maxTerms).Int8(unitCap)});
  queries.push_back(db::Query{kCorpusSize, db::Params()});
  auto batch = co_await on.QueryBatch(std::move(ctx), std::move(queries));
  if (!batch) co_return Fail(batch.error());
  for (const auto& part : *batch) {
    if (!part) co_return Fail(part.error());
  }
  QuestionStats stats;
  auto terms = readAll<SearchTerm>(*(*batch)[0], [](db::RowReader& r) {
    SearchTerm t;
    t.Lexeme = r.Text();
    t.Positions = parseInts(r.Text());
    t.Units = r.Int8();
    t.Titles = r.Int8();
    return t;
  });
  if (!terms) co_return Fail(terms.error());
  stats.Terms = std::move(*terms);
  const db::Rows& size = *(*batch)[1];
  if (size.size() == 1) {
    db::RowReader r(size, 0);
    stats.Units = r.Int8();
    stats.Documents = r.Int8();
    if (auto ok = r.Check(); !ok) co_return Fail(ok.error());
  }
  co_return stats;
}

Task<Result<SearchStore::Found>> SearchStore::FindCandidates(Ctx ctx, db::Pool& on, std::vector<std::string> lexemes,
                                                             std::string titleQuery, std::string unitQuery,
                                                             SearchFilters filters, int limit) const {
  Found found;
  const bool titles = !lexemes.empty() && !titleQuery.empty();
  const bool units = !lexemes.empty() && !unitQuery.empty();
  if (!titles && !units) co_return found;
  std::optional<std::vector<std::string>> list(std::move(lexemes));
  std::vector<db::Query> queries;
  if (titles) queries.push_back(db::Query{kTitleMatches, db::Params().TextArray(list).Text(titleQuery)});
  if (units) {
    queries.push_back(db::Query{kCandidates, db::Params()
                                                 .TextArray(list)
                                                 .Text(unitQuery)
                                                 .OptText(filters.DocumentType)
                                                 .OptUuidArray(filters.DocumentIDs)
                                                 .OptInt8(filters.YearFrom)
                                                 .OptInt8(filters.YearTo)
                                                 .Int8(limit)});
  }
  auto batch = co_await on.QueryBatch(std::move(ctx), std::move(queries));
  if (!batch) co_return Fail(batch.error());
  for (const auto& part : *batch) {
    if (!part) co_return Fail(part.error());
  }
  if (titles) {
    auto read = readTitles(*batch->front());
    if (!read) co_return Fail(read.error());
    found.Titles = std::move(*read);
  }
  if (units) {
    auto read = readCandidates(*batch->back());
    if (!read) co_return Fail(read.error());
    found.Candidates = std::move(*read);
  }
  co_return found;
}

Task<Result<std::vector<Passage>>> SearchStore::LoadPassages(Ctx ctx, db::Pool& on, std::vector<Uuid> units,
                                                             int textChars) const {
  std::vector<Passage> out;
  if (units.empty()) co_return out;
  std::vector<db::Query> queries;
  queries.push_back(db::Query{kPassageUnits, db::Params().UuidArray(units).Int8(textChars)});
  queries.push_back(db::Query{kPassagePaths, db::Params().UuidArray(units)});
  queries.push_back(db::Query{kPassageFacts, db::Params().UuidArray(units)});
  auto batch = co_await on.QueryBatch(std::move(ctx), std::move(queries));
  if (!batch) co_return Fail(batch.error());
  for (const auto& part : *batch) {
    if (!part) co_return Fail(part.error());
  }
  out.resize(units.size());
  std::vector<bool> seen(units.size());
  // At most a page of results: a scan is as quick as a map.
  const auto indexOf = [&units](const Uuid& id) -> std::optional<std::size_t> {
    auto it = std::find(units.begin(), units.end(), id);
    if (it == units.end()) return std::nullopt;
    return static_cast<std::size_t>(it - units.begin());
  };

  const db::Rows& unitRows = *(*batch)[0];
  for (int i = 0; i < unitRows.size(); ++i) {
    db::RowReader r(unitRows, i);
    Unit u = ReadUnit(r);
    Document d = ReadDocument(r);
    if (auto ok = r.Check(); !ok) co_return Fail(ok.error());
    auto at = indexOf(u.ID);
    if (!at) continue;
    seen[*at] = true;
    out[*at].UnitRecord = std::move(u);
    out[*at].DocumentRecord = std::move(d);
  }
  const db::Rows& pathRows = *(*batch)[1];
  for (int i = 0; i < pathRows.size(); ++i) {
    db::RowReader r(pathRows, i);
    Uuid unit = r.Uuid();
    PathStep step;
    step.UnitID = r.Uuid();
    step.Level = r.Text();
    step.Code = r.OptText();
    if (auto ok = r.Check(); !ok) co_return Fail(ok.error());
    if (auto at = indexOf(unit)) out[*at].Path.push_back(std::move(step));
  }
  const db::Rows& factRows = *(*batch)[2];
  for (int i = 0; i < factRows.size(); ++i) {
    db::RowReader r(factRows, i);
    Uuid unit = r.Uuid();
    Fact f;
    f.ID = r.Uuid();
    f.SubjectName = r.Text();
    f.RelationName = r.Text();
    f.ObjectName = r.Text();
    f.Confidence = r.Float4();
    f.TfIdf = r.Float4();
    f.Context = r.OptText();
    if (auto ok = r.Check(); !ok) co_return Fail(ok.error());
    if (auto at = indexOf(unit)) out[*at].Facts.push_back(std::move(f));
  }
  // A unit deleted between the search and this read is left out.
  std::vector<Passage> kept;
  kept.reserve(out.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (seen[i]) kept.push_back(std::move(out[i]));
  }
  co_return kept;
}

Task<Result<std::vector<WordTerms>>> SearchStore::MatchWords(Ctx ctx, db::Pool& on, std::vector<std::string> words,
                                                             std::vector<std::string> lexemes) const {
  if (words.empty() || lexemes.empty()) co_return std::vector<WordTerms>{};
  std::optional<std::vector<std::string>> wordList(std::move(words));
  std::optional<std::vector<std::string>> lexemeList(std::move(lexemes));
  auto rows = co_await on.Query(std::move(ctx), kMatchWords, db::Params().TextArray(wordList).TextArray(lexemeList));
  if (!rows) co_return Fail(rows.error());
  co_return readAll<WordTerms>(*rows, [](db::RowReader& r) {
    WordTerms w;
    w.Word = r.Text();
    w.Terms = termIndexes(r.OptTextArray());
    return w;
  });
}

}  // namespace lexgraph::graph::repository
