/*
 * Checks the schema file and these helpers against a live PostgreSQL. The Schema fixture makes one
 * fresh database per suite and opens a new AdminSession on it for each test, so rows from earlier
 * tests remain and inserted names must not repeat. The SchemaUpgrade tests build an older table
 * layout by hand in an empty database, apply the schema file, and check the migrated data and
 * indexes. The FreshDatabase tests cover naming, replacing leftovers and failing without
 * LEXGRAPH_TEST_PG. Query returns raw results, so tests can read SQLSTATE and constraint fields
 * where AdminSession would throw.
 */
#include "tests/support/pgtest.hpp"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/env.hpp"

namespace lexgraph::testing {
namespace {

// The one in pgtest.cpp lives in an anonymous namespace and cannot be reached from here.
struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Res = std::unique_ptr<PGresult, ResultDeleter>;

// A statement whose outcome the test inspects itself, failures included.
Res Query(PGconn* c, const std::string& sql, const std::vector<std::string>& params = {}) {
  // No status is checked. Callers use Ok or the error fields themselves.
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const auto& p : params) values.push_back(p.c_str());
  return Res(
      PQexecParams(c, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr, 0));
}

bool Ok(const PGresult* r) {
  auto s = PQresultStatus(r);
  return s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK;
}

class Schema : public ::testing::Test {
 protected:
  // Runs once before the suite's first test, so every test shares this database and the rows the
  // others leave.
  static void SetUpTestSuite() { conninfo_ = FreshDatabase("pgtest_pgtest"); }
  // optional lets each test open its own session after conninfo_ is set. The session closes when
  // the fixture is destroyed.
  void SetUp() override { admin_.emplace(conninfo_); }

  // A unit under a new document, and two concepts and a relation named after tag.
  struct Graph {
    std::string unit, subject, relation, object;
  };
  // Concept and relation names are unique, so tag must differ per call. For the tag dup it makes
  // concepts "dup s" and "dup o" and the relation "dup", which the duplicate-name cases below
  // collide with.
  Graph MakeGraph(const std::string& tag) {
    Graph g;
    std::string doc = One("INSERT INTO documents (title, type, status) VALUES ('Act', 'law', 'active') RETURNING id");
    g.unit =
        One("INSERT INTO units (document_id, level, text, order_index) VALUES ($1, 'article', 'text', 1) RETURNING id",
            {doc});
    g.subject = One("INSERT INTO concepts (name, concept_type) VALUES ($1, 'entity') RETURNING id", {tag + " s"});
    g.object = One("INSERT INTO concepts (name, concept_type) VALUES ($1, 'entity') RETURNING id", {tag + " o"});
    g.relation = One("INSERT INTO relations (name, relation_type) VALUES ($1, 'legal_rule') RETURNING id", {tag});
    return g;
  }
  std::string One(const std::string& sql, const std::vector<std::string>& params = {}) {
    return admin_->One(sql, params);
  }
  AdminSession::Row Column(const std::string& sql, const std::vector<std::string>& params = {}) {
    return admin_->Column(sql, params);
  }
  PGconn* raw() { return admin_->raw(); }

  static inline std::string conninfo_;
  std::optional<AdminSession> admin_;
};

TEST_F(Schema, HasTheGraphAndSearchTables) {
  auto tables = Column(
      "SELECT table_name::text FROM information_schema.tables "
      "WHERE table_schema = 'public' AND table_type = 'BASE TABLE'");
  // UnorderedElementsAre demands exactly these eight base tables, so adding a table to the schema
  // means adding it here.
  EXPECT_THAT(tables, ::testing::UnorderedElementsAre("documents", "units", "concepts", "relations", "triples",
                                                      "unit_search", "document_search", "concept_search"));
}

TEST_F(Schema, ColumnDefaultsFillWhatInsertsLeaveOut) {
  Graph g = MakeGraph("defaults");
  Res r = Query(raw(),
                "INSERT INTO triples (subject_id, relation_id, object_id, unit_id, doc_ref, confidence) "
                "VALUES ($1, $2, $3, $4, 'law 1', 0.8) RETURNING id, tfidf, is_blacklisted, created_at, context",
                {g.subject, g.relation, g.object, g.unit});
  ASSERT_TRUE(Ok(r.get())) << PQresultErrorMessage(r.get());
  ASSERT_EQ(PQntuples(r.get()), 1);
  // 36 characters is the text form of a uuid with its four hyphens.
  EXPECT_EQ(std::string(PQgetvalue(r.get(), 0, 0)).size(), 36u);
  // tfidf defaults to 0 and is_blacklisted to false (f in text form). created_at gets a value,
  // while context stays NULL.
  EXPECT_STREQ(PQgetvalue(r.get(), 0, 1), "0");
  EXPECT_STREQ(PQgetvalue(r.get(), 0, 2), "f");
  EXPECT_FALSE(PQgetisnull(r.get(), 0, 3));
  EXPECT_TRUE(PQgetisnull(r.get(), 0, 4));

  // Both timestamp defaults are evaluated within one insert, so they are equal on a fresh row.
  auto stamps = Column(
      "SELECT d.created_at = d.updated_at FROM documents d JOIN units u ON u.document_id = d.id "
      "WHERE u.id = $1",
      {g.unit});
  EXPECT_THAT(stamps, ::testing::ElementsAre("t"));
}

TEST_F(Schema, IntegersAre64BitAndScoresSinglePrecision) {
  // 9223372036854775807 and -9223372036854775808 are the bigint limits. Either would fail to store
  // in a 32-bit column.
  std::string doc =
      One("INSERT INTO documents (title, type, status, year) VALUES ('A', 'b', 'active', 9223372036854775807) "
          "RETURNING id");
  EXPECT_EQ(One("SELECT year::text FROM documents WHERE id = $1", {doc}), "9223372036854775807");
  std::string unit =
      One("INSERT INTO units (document_id, level, text, order_index) VALUES ($1, 'a', 't', -9223372036854775808) "
          "RETURNING order_index::text",
          {doc});
  EXPECT_EQ(unit, "-9223372036854775808");
  // Both columns must report real, so a double precision column fails the match.
  EXPECT_THAT(Column("SELECT format_type(atttypid, atttypmod) FROM pg_attribute "
                     "WHERE attrelid = 'triples'::regclass AND attname IN ('confidence', 'tfidf')"),
              ::testing::ElementsAre("real", "real"));
}

TEST_F(Schema, RejectsRowsThatBreakItsRules) {
  PGconn* c = raw();
  Graph g = MakeGraph("dup");
  // A well-formed uuid that this test never inserts, so every reference to it has no target.
  const std::string missing = "00000000-0000-4000-8000-000000000000";
  struct Case {
    const char* what;
    std::string sql;
    std::vector<std::string> params;
    const char* sqlstate;
    const char* constraint;  // nullptr: none reported
  };
  // SQLSTATE 23505 is a unique violation, 23503 a foreign-key violation and 23502 a not-null
  // violation.
  const Case cases[] = {
      {"same concept name",
       "INSERT INTO concepts (name, concept_type) VALUES ('dup s', 'general')",
       {},
       "23505",
       "concepts_name_key"},
      {"same relation name",
       "INSERT INTO relations (name, relation_type) VALUES ('dup', 'general')",
       {},
       "23505",
       "relations_name_key"},
      {"unit of a missing document",
       "INSERT INTO units (document_id, level, text, order_index) VALUES ($1, 'a', 't', 1)",
       {missing},
       "23503",
       "units_document_id_fkey"},
      {"unit under a missing parent",
       "INSERT INTO units (document_id, level, text, order_index, parent_id) "
       "SELECT document_id, 'a', 't', 2, $2 FROM units WHERE id = $1",
       {g.unit, missing},
       "23503",
       "units_parent_id_fkey"},
      {"triple with a missing subject",
       "INSERT INTO triples (subject_id, relation_id, object_id, unit_id, doc_ref, confidence) "
       "VALUES ($1, $2, $3, $4, 'r', 1)",
       {missing, g.relation, g.object, g.unit},
       "23503",
       "triples_subject_id_fkey"},
      {"triple with a missing relation",
       "INSERT INTO triples (subject_id, relation_id, object_id, unit_id, doc_ref, confidence) "
       "VALUES ($1, $2, $3, $4, 'r', 1)",
       {g.subject, missing, g.object, g.unit},
       "23503",
       "triples_relation_id_fkey"},
      {"triple with a missing object",
       "INSERT INTO triples (subject_id, relation_id, object_id, unit_id, doc_ref, confidence) "
       "VALUES ($1, $2, $3, $4, 'r', 1)",
       {g.subject, g.relation, missing, g.unit},
       "23503",
       "triples_object_id_fkey"},
      {"triple of a missing unit",
       "INSERT INTO triples (subject_id, relation_id, object_id, unit_id, doc_ref, confidence) "
       "VALUES ($1, $2, $3, $4, 'r', 1)",
       {g.subject, g.relation, g.object, missing},
       "23503",
       "triples_unit_id_fkey"},
      {"triple without confidence",
       "INSERT INTO triples (subject_id, relation_id, object_id, unit_id, doc_ref) VALUES ($1, $2, $3, $4, 'r')",
       {g.subject, g.relation, g.object, g.unit},
       "23502",
       nullptr},
      {"concept without type", "INSERT INTO concepts (name) VALUES ('untyped')", {}, "23502", nullptr},
  };
  // Each statement commits on its own, so one failure does not abort the next. ASSERT stops at the
  // first case that unexpectedly succeeds.
  for (const Case& tc : cases) {
    Res r = Query(c, tc.sql, tc.params);
    ASSERT_EQ(PQresultStatus(r.get()), PGRES_FATAL_ERROR) << tc.what;
    EXPECT_STREQ(PQresultErrorField(r.get(), PG_DIAG_SQLSTATE), tc.sqlstate) << tc.what;
    const char* constraint = PQresultErrorField(r.get(), PG_DIAG_CONSTRAINT_NAME);
    // Not-null violations carry no constraint name, so the name is compared only where a case
    // gives one.
    if (tc.constraint) {
      EXPECT_STREQ(constraint, tc.constraint) << tc.what;
    }
  }
}

TEST_F(Schema, NamesAreUniqueOnlyAsWritten) {
  // Names are stored unchanged, so a different case is a different name.
  PGconn* c = raw();
  // Both names go in one statement, so a case-folding unique rule would fail the whole insert.
  for (const char* sql :
       {"INSERT INTO concepts (name, concept_type) VALUES ('Case', 'general'), ('case', 'general')",
        "INSERT INTO relations (name, relation_type) VALUES ('Case', 'general'), ('case', 'general')"}) {
    Res r = Query(c, sql);
    EXPECT_TRUE(Ok(r.get())) << sql << ": " << PQresultErrorMessage(r.get());
  }
}

// lower() folds by the database's locale, so this also checks that the template's locale handles
// accented, Greek and German letters.
TEST_F(Schema, LowerFoldsNonAsciiLetters) { EXPECT_EQ(One("SELECT lower('ÀÉÎ ΣΑΣ Straße')"), "àéî σασ straße"); }

// Tables, columns, indexes and functions, with each index's validity and definition.
std::string Objects(AdminSession& db) {
  // A sorted, newline-joined snapshot: each public relation with its kind letter, each index's
  // validity and definition, each column with any generation expression, and each function name.
  return db.One(
      "SELECT string_agg(o, E'\\n' ORDER BY o) FROM ("
      " SELECT c.relname || ':' || c.relkind::text || coalesce(':' || i.indisvalid::text, '') ||"
      "        coalesce(':' || pg_get_indexdef(i.indexrelid), '') AS o"
      " FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace LEFT JOIN pg_index i ON i.indexrelid = c.oid"
      " WHERE n.nspname = 'public'"
      " UNION ALL SELECT table_name || '.' || column_name || ':' || coalesce(generation_expression, '')"
      " FROM information_schema.columns WHERE table_schema = 'public'"
      " UNION ALL SELECT 'function ' || proname FROM pg_proc WHERE pronamespace = 'public'::regnamespace) AS x");
}

TEST_F(Schema, AppliesAgainWithoutChange) {
  const std::string before = Objects(*admin_);
  // A second run must be a no-op. Any dropped, rebuilt-differently or added object changes the
  // snapshot.
  ApplySchema(conninfo_, LEXGRAPH_SCHEMA_FILE);
  EXPECT_EQ(Objects(*admin_), before);
}

// A database made by the schema before the search indexes, with rows in it, is upgraded
// in place: the new columns are filled and every index is valid. An index that a failed
// concurrent build left invalid is built again.
TEST(SchemaUpgrade, UpgradesAnOlderDatabaseInPlace) {
  // EmptyDatabase is used so the old layout can be created by hand, without the current schema.
  const std::string conninfo = EmptyDatabase("pgtest_pgtest_upgrade");
  AdminSession db(conninfo);
  for (const char* ddl : {
           "CREATE TABLE concepts (id uuid PRIMARY KEY DEFAULT gen_random_uuid(), name text NOT NULL, "
           "description text, synonyms text[], keywords text[], concept_type text NOT NULL, "
           "created_at timestamptz NOT NULL DEFAULT now(), CONSTRAINT concepts_name_key UNIQUE (name))",
           "CREATE TABLE relations (id uuid PRIMARY KEY DEFAULT gen_random_uuid(), name text NOT NULL, "
           "description text, keywords text[], relation_type text NOT NULL, "
           "created_at timestamptz NOT NULL DEFAULT now(), CONSTRAINT relations_name_key UNIQUE (name))",
           "CREATE INDEX concepts_lower_name_idx ON concepts (lower(name))",
           "INSERT INTO concepts (name, synonyms, keywords, concept_type) VALUES "
           "('Fee', ARRAY['Charge', NULL, 'ÄRZTE'], NULL, 'entity'), ('Tax', NULL, '{}', 'entity')",
           "INSERT INTO relations (name, keywords, relation_type) VALUES ('requires', ARRAY['MUST'], 'legal_rule')",
       }) {
    // Rows accepts COMMAND_OK, so DDL and inserts can go through it.
    db.Rows(ddl);
  }
  ApplySchema(conninfo, LEXGRAPH_SCHEMA_FILE);
  // Array elements are lower-cased and NULL elements are kept. A NULL array and '{}' both come out
  // as {}.
  EXPECT_THAT(db.Column("SELECT name || ' ' || lower_synonyms::text || ' ' || lower_keywords::text FROM concepts "
                        "ORDER BY name"),
              ::testing::ElementsAre("Fee {charge,NULL,ärzte} {}", "Tax {} {}"));
  EXPECT_EQ(db.One("SELECT lower_keywords::text FROM relations"), "{must}");
  const std::string invalid = "SELECT count(*) FROM pg_index WHERE NOT indisvalid";
  EXPECT_EQ(db.One(invalid), "0");
  const std::string searchIndexes =
      "SELECT count(*) FROM pg_indexes WHERE schemaname = 'public' AND indexname LIKE '%\\_lower\\_%'";
  EXPECT_EQ(db.One(searchIndexes), "7");

  // What a concurrent build that failed halfway leaves behind.
  db.Rows("UPDATE pg_index SET indisvalid = false WHERE indexrelid = 'concepts_lower_synonyms_idx'::regclass");
  ApplySchema(conninfo, LEXGRAPH_SCHEMA_FILE);
  EXPECT_EQ(db.One(invalid), "0");
  EXPECT_EQ(db.One(searchIndexes), "7");
}

TEST(SchemaUpgrade, IndexesStoredPassagesForSearch) {
  // The older documents and units tables exist here without any search tables or triggers.
  const std::string conninfo = EmptyDatabase("pgtest_pgtest_search_upgrade");
  AdminSession db(conninfo);
  for (const char* ddl : {
           "CREATE TABLE documents (id uuid PRIMARY KEY DEFAULT gen_random_uuid(), title text NOT NULL, "
           "type text NOT NULL, number text, year bigint, authority text, status text NOT NULL, "
           "created_at timestamptz NOT NULL DEFAULT now(), updated_at timestamptz NOT NULL DEFAULT now())",
           "CREATE TABLE units (id uuid PRIMARY KEY DEFAULT gen_random_uuid(), "
           "document_id uuid NOT NULL REFERENCES documents (id), level text NOT NULL, code text, text text NOT NULL, "
           "parent_id uuid REFERENCES units (id), order_index bigint NOT NULL, "
           "created_at timestamptz NOT NULL DEFAULT now())",
       }) {
    db.Rows(ddl);
  }
  const std::string doc = db.One(
      "INSERT INTO documents (title, type, number, status) VALUES ('Old Licence', 'license', 'OL-2.0', 'active') "
      "RETURNING id");
  db.Rows(
      "INSERT INTO units (document_id, level, text, order_index) VALUES "
      "($1, 'section', 'The licensee may not sublicense the colour scheme.', 1), "
      "($1, 'section', 'No warranty is given.', 2)",
      {doc});

  ApplySchema(conninfo, LEXGRAPH_SCHEMA_FILE);
  const std::string indexed =
      "SELECT string_agg(u.order_index || ':' || s.words || ':' || array_to_string(tsvector_to_array(s.tsv), ','), "
      "' ' ORDER BY u.order_index) FROM units u JOIN unit_search s ON s.unit_id = u.id";
  // Stop words such as the and not are dropped, colour is stored as color, and words are stemmed,
  // as in sublicens and warranti.
  const std::string before = "1:5:color,license,may,scheme,sublicens 2:2:given,warranti";
  EXPECT_EQ(db.One(indexed), before) << "rows stored before the upgrade are indexed, folded and stemmed";
  EXPECT_EQ(db.One("SELECT array_to_string(tsvector_to_array(tsv), ',') FROM document_search"), "2,licens,ol,ol2,old");
  // Running the schema file again must leave the backfilled entries unchanged.
  ApplySchema(conninfo, LEXGRAPH_SCHEMA_FILE);
  EXPECT_EQ(db.One(indexed), before) << "a second run changes nothing";

  // Rows written later are indexed by the triggers, a long text by its first 100,000
  // characters only, and deleting a unit takes its entry along.
  db.Rows(
      "INSERT INTO units (document_id, level, text, order_index) VALUES ($1, 'annex', "
      "(SELECT string_agg('w' || i, ' ') FROM generate_series(1, 20000) i) || ' hidden', 3)",
      {doc});
  // The words w1 to w9999 plus separators take about 58,900 characters. The six-character words
  // after them fit about 5,870 more within 100,000, which is about 15,870 words in all. So w14000
  // is indexed, the trailing hidden is not, and the count stays below tsvector's position limit of
  // 16383.
  EXPECT_EQ(db.One("SELECT (s.words BETWEEN 14000 AND 16383) || ':' || (s.tsv @@ 'hidden'::tsquery) || ':' || "
                   "(s.tsv @@ 'w14000'::tsquery) FROM unit_search s JOIN units u ON u.id = s.unit_id "
                   "WHERE u.order_index = 3"),
            "true:false:true");
  db.Rows("UPDATE units SET text = 'Authorised use only.' WHERE order_index = 2");
  db.Rows("DELETE FROM units WHERE order_index = 3");
  // The update re-indexes unit 2 (only is a stop word), and the delete removes unit 3's entry, so
  // only orders 1 and 2 remain.
  EXPECT_EQ(db.One(indexed), "1:5:color,license,may,scheme,sublicens 2:2:author,use");
}

TEST(FreshDatabase, ReplacesWhatAnEarlierRunLeft) {
  const std::string suite = "pgtest_pgtest_again";
  const std::string insert = "INSERT INTO documents (title, type, status) VALUES ('a', 'b', 'active') RETURNING id";
  auto first = std::make_unique<AdminSession>(FreshDatabase(suite));
  first->One(insert);
  // The first session closes before the database is recreated. second, by contrast, stays open, so
  // the third call relies on DROP ... WITH (FORCE).
  first.reset();
  AdminSession second(FreshDatabase(suite));
  EXPECT_EQ(second.One("SELECT count(*) FROM documents"), "0");
  second.One(insert);
  // second stays connected, as sessions of a crashed run would.
  AdminSession third(FreshDatabase(suite));
  EXPECT_EQ(third.One("SELECT count(*) FROM documents"), "0");
}

TEST(FreshDatabase, NamesAreSafeIdentifiers) {
  struct Case {
    std::string suite, name;
  };
  // The process's number ends every name, so parallel test processes never share one.
  const std::string pid = "_" + std::to_string(::getpid());
  const Case cases[] = {
      {"store", "t_store" + pid},
      {"Repo Store-Test.v2", "t_repo_store_test_v2" + pid},
      {"ünï", "t___n__" + pid},  // a byte each for the two bytes of ü and ï
      {std::string(100, 'x'), "t_" + std::string(61 - pid.size(), 'x') + pid},  // 63 bytes at most
  };
  for (const Case& tc : cases) EXPECT_EQ(DatabaseName(tc.suite), tc.name) << tc.suite;

  // The space and semicolon each turn into '_'. The server reports the whole name back, so it
  // reached CREATE DATABASE as a single identifier.
  AdminSession c(FreshDatabase("Odd Name; DROP"));
  EXPECT_EQ(c.One("SELECT current_database()::text"), "t_odd_name__drop" + pid);
}

TEST(FreshDatabase, FailsLoudlyOutsideTheTestScript) {
  ScopedEnv unset("LEXGRAPH_TEST_PG", std::nullopt);
  // The unary + turns each captureless lambda into a plain function pointer, so both share one
  // type in the list. FreshDatabase fails inside AdminConninfo, before any connection is tried.
  for (auto call : {+[] { FreshDatabase("x"); }, +[] { AdminConninfo(); }}) {
    try {
      call();
      ADD_FAILURE() << "no exception without LEXGRAPH_TEST_PG";
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr("make test"));
    }
  }
}

}  // namespace
}  // namespace lexgraph::testing
