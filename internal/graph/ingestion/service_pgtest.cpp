/*
 * Runs IngestionService against a real PostgreSQL database and checks the stored rows with SQL.
 * The Ingestion fixture connects a pool to a fresh database, builds a Repository on it and the
 * service on that, and tears them down in reverse. reset() repeats this between the cases of one
 * test, so counts start from zero each time. Tests cover extraction order and new-name counts,
 * explicit triples, parent resolution, units sharing a code, and what stays stored when an ingest
 * fails part way. A trigger on triples injects faults that separate a statement error from a lost
 * connection and a cancelled request.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "internal/db/pool.hpp"
#include "internal/graph/ingestion/service.hpp"
#include "tests/support/pgtest.hpp"
#include "tests/support/run.hpp"

namespace lexgraph::graph::ingestion {
namespace {

using lexgraph::testing::RunSync;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAreArray;
using Rows = std::vector<std::string>;

// Subject, relation and object names, unit order index and reference of a document's triples.
constexpr db::Statement kTriplesOfDocument =
    "SELECT s.name, r.name, o.name, u.order_index::text, t.doc_ref FROM triples t "
    "JOIN concepts s ON s.id = t.subject_id JOIN relations r ON r.id = t.relation_id "
    "JOIN concepts o ON o.id = t.object_id JOIN units u ON u.id = t.unit_id WHERE u.document_id = $1";

// Each test starts from an empty database, so "new" counts do not depend on other tests.
class Ingestion : public ::testing::Test {
 protected:
  void SetUp() override { open(); }
  void TearDown() override { close(); }

  // Each object holds a reference to the one before it, so the pool comes first, then the
  // repository, then the service.
  void open() {
    auto pool = RunSync(ioc_, db::Connect(Ctx{}, lexgraph::testing::FreshDatabase("ingestion")));
    if (!pool) throw std::runtime_error("connecting: " + pool.error().message());
    pool_ = *pool;
    repo_.emplace(*pool_);
    svc_.emplace(*repo_);
  }
  // Teardown runs in reverse, so the service and repository are gone before the pool they refer to
  // is closed.
  void close() {
    svc_.reset();
    repo_.reset();
    if (pool_) RunSync(ioc_, pool_->Close());
    pool_.reset();
  }
  void reset() {
    close();
    open();
  }

  // Every row of a statement, its columns joined by '|', NULL as <null>.
  Rows select(db::Statement sql, db::Params params = {}) {
    // Any query error throws, so a failing setup statement stops the test at once rather than
    // showing up as missing rows.
    auto rows = RunSync(ioc_, pool_->Query(Ctx{}, sql, std::move(params)));
    if (!rows) throw std::runtime_error(std::string(sql.Text()) + ": " + rows.error().message());
    Rows out;
    const int cols = PQnfields(rows->raw());
    for (int i = 0; i < rows->size(); ++i) {
      db::RowReader r(*rows, i);
      std::string line;
      for (int c = 0; c < cols; ++c) {
        if (c > 0) line += '|';
        // OptText is called once per column without an index, reading the row's columns in turn;
        // NULL becomes <null>.
        line += r.OptText().value_or("<null>");
      }
      // A read error is checked once the whole row has been read.
      if (r.err()) throw std::runtime_error(std::string(sql.Text()) + ": " + r.err()->message());
      out.push_back(std::move(line));
    }
    return out;
  }
  Rows select(db::Statement sql, const Uuid& id) { return select(sql, db::Params().Uuid(id)); }
  std::string count(std::string_view table) {
    // count(*) is cast to text so results compare with strings such as "1".
    return select(db::Statement::Assembled("SELECT count(*)::text FROM " + std::string(table))).at(0);
  }

  static IngestRequest request(std::string_view body) {
    IngestRequest req;
    // A body the decoder refuses throws, so a test never runs with a half-read request.
    if (!DecodeIngestRequest(body, req)) throw std::runtime_error("undecodable test request");
    return req;
  }
  Result<IngestResponse> ingest(const IngestRequest& req) {
    return RunSync(ioc_, svc_->IngestLegalContent(Ctx{}, req));
  }

  // A stored document and one unit under it, as extraction receives them.
  std::pair<repository::Unit, repository::Document> storeUnit(std::string text) {
    repository::Document doc;
    doc.Title = "Labour Code";
    doc.Type = "decree";
    doc.Number = "12";
    doc.Year = 2021;
    doc.Status = "active";
    if (!RunSync(ioc_, repo_->CreateDocument(Ctx{}, doc))) throw std::runtime_error("storing document");
    repository::Unit unit;
    unit.DocumentID = doc.ID;
    unit.Level = "article";
    unit.Code = "art-3";
    unit.Text = std::move(text);
    unit.OrderIndex = 1;
    if (!RunSync(ioc_, repo_->CreateUnit(Ctx{}, unit))) throw std::runtime_error("storing unit");
    return {unit, doc};
  }

  asio::io_context ioc_;
  std::shared_ptr<db::Pool> pool_;
  std::optional<repository::Repository> repo_;
  std::optional<IngestionService> svc_;
};

// Each text is extracted twice on a fresh database. The first run creates names and the second
// only finds them, so new counts drop to zero while triples are stored again. The expected rows
// fix the pattern order; for example "this law applies to" also yields a "law|applies_to" triple.
// "a must b. a must b." gives two equal triples but only 2 concepts and 1 relation, because the
// second match finds the names the first created.
TEST_F(Ingestion, ExtractionStoresTriplesInPatternOrder) {
  struct Case {
    std::string_view text;
    Rows triples;                      // subject|relation|object, in the order returned
    std::int64_t concepts, relations;  // new on the first run
  };
  const Case cases[] = {
      {"The Employer MUST pay wages. Workers shall comply.",
       {"the employer|requires|pay wages", "workers|requires|comply"},
       4,
       1},
      {"This law applies to all employers.",
       {"this law|applies_to|all employers", "law|applies_to|all employers"},
       3,
       1},
      {"A fine of 5,000,000 VND for late payment.", {"5,000,000 vnd|penalizes|late payment"}, 2, 1},
      {"Violators shall be punished by a fine of 200 dollars.",
       {"violators|requires|be punished by a fine of", "violators shall be|penalizes|a fine of 200 dollars."},
       4,
       2},
      {"the buyer requires the seller requires delivery", {"the buyer requires the seller|requires|delivery"}, 2, 1},
      {"Café owners must register.", {"owners|requires|register"}, 2, 1},
      {"a must b. a must b.", {"a|requires|b", "a|requires|b"}, 2, 1},
      {"Smoking is prohibited in the workplace.", {"labour code|prohibits|smoking"}, 2, 1},
      {".  must pay", {}, 0, 0},
      {"Nothing to see here.", {}, 0, 0},
  };
  const db::Statement byID =
      "SELECT s.name || '|' || r.name || '|' || o.name, t.unit_id::text, t.doc_ref, t.confidence::text, "
      "t.tfidf::text, t.is_blacklisted::text, t.context FROM triples t JOIN concepts s ON s.id = t.subject_id "
      "JOIN relations r ON r.id = t.relation_id JOIN concepts o ON o.id = t.object_id WHERE t.id = $1";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    reset();
    auto [unit, doc] = storeUnit(std::string(c.text));
    // Every extracted triple shares this tail: the unit ID, the doc ref, confidence 0.8, tfidf 0,
    // not blacklisted, and no context.
    const std::string stored = "|" + unit.ID.ToString() + "|decree 12 2021 art-3|0.8|0|false|<null>";
    for (int run = 0; run < 2; ++run) {
      SCOPED_TRACE(run == 0 ? "first run" : "second run: names are found, not created");
      auto extracted = RunSync(ioc_, svc_->extractTriplesFromText(Ctx{}, unit, doc));
      ASSERT_TRUE(extracted) << extracted.error().message();
      const Extracted& got = *extracted;
      EXPECT_EQ(got.ConceptsCreated, run == 0 ? c.concepts : 0);
      EXPECT_EQ(got.RelationsCreated, run == 0 ? c.relations : 0);
      Rows rows;
      // Rows are read by ID, one returned triple at a time, so their order is the order returned,
      // not the table's.
      for (const repository::Triple& t : got.Triples) {
        EXPECT_EQ(t.Confidence, 0.8f);
        EXPECT_EQ(t.UnitID, unit.ID);
        for (std::string& row : select(byID, t.ID)) rows.push_back(std::move(row));
      }
      Rows want;
      for (const std::string& t : c.triples) want.push_back(t + stored);
      EXPECT_THAT(rows, ElementsAreArray(want));
    }
    // Two runs store each triple twice; two expected triples give "4".
    EXPECT_EQ(count("triples"), std::to_string(2 * c.triples.size()));
  }
}

// Listed triples suppress extraction. Only the listed concept is counted, and names created for
// triples are not, so concepts are 1 and relations 0 although four concepts and two relations end
// up stored.
TEST_F(Ingestion, ExplicitTriplesAndSummary) {
  auto resp = ingest(request(R"({
    "document": {"title": "Labour Code", "type": "law", "number": "45", "year": 2019},
    "units": [
      {"level": "chapter", "code": "1", "text": "General provisions", "order_index": 1},
      {"level": "article", "code": "1.1", "parent_code": "1", "text": "Employers must pay wages.", "order_index": 2},
      {"level": "article", "code": "1.2", "parent_code": "1", "text": "Workers shall comply.", "order_index": 3}
    ],
    "concepts": [{"name": "wage", "synonyms": ["salary"]}],
    "triples": [
      {"subject": "employer", "relation": "pays", "object": "wage", "unit_code": "1.1",
       "doc_ref": "Labour Code art. 1.1"},
      {"subject": "Worker ", "relation": "complies with", "object": "rules", "unit_code": "1.2",
       "tfidf": 0, "context": "duty"}
    ]
  })"));
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->UnitsCreated, 3);
  EXPECT_EQ(resp->TriplesCreated, 2);
  EXPECT_EQ(resp->ConceptsCreated, 1);
  EXPECT_EQ(resp->RelationsCreated, 0);
  EXPECT_EQ(resp->ProcessingSummary,
            "Successfully ingested document 'Labour Code' with 3 units, extracted 2 triples, created 1 new "
            "concepts and 0 new relations");

  // An authority that was not sent is NULL, and the status is always active.
  EXPECT_THAT(select("SELECT title, type, number, year::text, authority, status FROM documents WHERE id = $1",
                     resp->DocumentID),
              ElementsAre("Labour Code|law|45|2019|<null>|active"));
  // Only the listed triples: the unit texts are not searched for more.
  EXPECT_THAT(select("SELECT s.name, r.name, o.name, u.code, t.doc_ref, t.confidence::text, t.tfidf::text, "
                     "t.is_blacklisted::text, t.context FROM triples t JOIN concepts s ON s.id = t.subject_id "
                     "JOIN relations r ON r.id = t.relation_id JOIN concepts o ON o.id = t.object_id "
                     "JOIN units u ON u.id = t.unit_id ORDER BY s.name"),
              ElementsAre("Worker |complies with|rules|1.2||0.9|0|false|duty",
                          "employer|pays|wage|1.1|Labour Code art. 1.1|0.9|0.5|false|<null>"));
  // Names from triples are stored as sent, without lowercasing or trimming ("Worker " keeps its
  // space), as entities with empty lists. The listed concept is stored as general.
  EXPECT_THAT(select("SELECT name, concept_type, synonyms::text FROM concepts ORDER BY name"),
              ElementsAre("Worker |entity|{}", "employer|entity|{}", "rules|entity|{}", "wage|general|{salary}"));
  EXPECT_THAT(select("SELECT name, relation_type, keywords::text FROM relations ORDER BY name"),
              ElementsAre("complies with|legal_rule|{}", "pays|legal_rule|{}"));
}

// wage is listed twice and so counts 2, although only one row exists.
TEST_F(Ingestion, ListedConceptsAndRelationsCountEveryUpsert) {
  auto resp = ingest(request(R"({
    "document": {"title": "T", "type": "law"},
    "units": [{"level": "article", "code": "1", "text": "t"}],
    "concepts": [{"name": "wage", "type": ""}, {"name": "wage", "synonyms": ["pay"], "type": "money"}],
    "relations": [{"name": "pays"}],
    "triples": [{"subject": "wage", "relation": "pays", "object": "worker", "unit_code": "1"}]
  })"));
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->ConceptsCreated, 2);
  EXPECT_EQ(resp->RelationsCreated, 1);
  EXPECT_EQ(resp->TriplesCreated, 1);
  // A name already stored keeps its type and lists when a triple names it.
  EXPECT_THAT(select("SELECT name, concept_type, synonyms::text FROM concepts ORDER BY name"),
              ElementsAre("wage|general|{pay}", "worker|entity|{}"));
  // A relation listed without keywords stores NULL, while names created for triples get an empty
  // list.
  EXPECT_THAT(select("SELECT name, relation_type, keywords::text FROM relations"), ElementsAre("pays|general|<null>"));
}

// 1.1 precedes its parent 1 and so gets none; 1.2 finds 1. An empty or unknown parent code is
// ignored. A unit without a code still finds parent 1 but stores a NULL code, and the unit with
// code "" stores an empty one.
TEST_F(Ingestion, ParentsResolveOnlyToEarlierUnits) {
  auto resp = ingest(request(R"({
    "document": {"title": "T", "type": "law"},
    "units": [
      {"level": "a", "code": "1.1", "parent_code": "1", "text": "t", "order_index": 1},
      {"level": "a", "code": "1", "text": "t", "order_index": 2},
      {"level": "a", "code": "1.2", "parent_code": "1", "text": "t", "order_index": 3},
      {"level": "a", "code": "", "text": "t", "order_index": 4},
      {"level": "a", "code": "x", "parent_code": "", "text": "t", "order_index": 5},
      {"level": "a", "code": "y", "parent_code": "zz", "text": "t", "order_index": 6},
      {"level": "a", "parent_code": "1", "text": "t", "order_index": 7}
    ]
  })"));
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->UnitsCreated, 7);
  EXPECT_THAT(select("SELECT u.code, p.code FROM units u LEFT JOIN units p ON p.id = u.parent_id "
                     "WHERE u.document_id = $1 ORDER BY u.order_index",
                     resp->DocumentID),
              ElementsAre("1.1|<null>", "1|<null>", "1.2|1", "|<null>", "x|<null>", "y|<null>", "<null>|1"));
}

TEST_F(Ingestion, UnitCodesChooseWhereTriplesGo) {
  // Two units share code x, and a third has no code.
  const std::string_view twiceX = R"(
      {"level": "a", "code": "x", "text": "A must b.", "order_index": 1},
      {"level": "a", "code": "x", "text": "C must d.", "order_index": 2},
      {"level": "a", "text": "E must f.", "order_index": 3})";
  struct Case {
    std::string_view name;
    std::string units;
    std::string_view rest;  // further keys of the request
    Rows triples;           // subject|relation|object|unit order index|doc ref
    std::int64_t triplesCreated, conceptsCreated, relationsCreated;
  };
  const Case cases[] = {
      {"explicit triple attaches to the later of two units sharing a code; no extraction",
       std::string(twiceX),
       R"(, "triples": [{"subject": "s", "relation": "r", "object": "o", "unit_code": "x", "doc_ref": "ref"}])",
       {"s|r|o|2|ref"},
       1,
       0,
       0},
      {"extraction reads only the later unit of a code and no uncoded unit",
       std::string(twiceX),
       "",
       {"c|requires|d|2|law x"},
       1,
       2,
       1},
      {"an empty triple list extracts", std::string(twiceX), R"(, "triples": [])", {"c|requires|d|2|law x"}, 1, 2, 1},
      {"a triple without unit code attaches to the unit with the empty code",
       R"({"level": "a", "code": "", "text": "G must h.", "order_index": 1})",
       R"(, "triples": [{"subject": "s", "relation": "r", "object": "o"}])",
       {"s|r|o|1|"},
       1,
       0,
       0},
      {"a unit with the empty code is extracted",
       R"({"level": "a", "code": "", "text": "G must h.", "order_index": 1})",
       "",
       {"g|requires|h|1|law"},
       1,
       2,
       1},
      {"multi-byte text is stored as sent and matched around",
       R"({"level": "a", "code": "5", "text": "Điều 5 — The Employer must pay wages. Người lao động", "order_index": 1})",
       "",
       {"the employer|requires|pay wages|1|law 5"},
       1,
       2,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    // The request is assembled from the case's unit list and extra keys around a fixed document.
    const IngestRequest req = request(R"({"document": {"title": "T", "type": "law"}, "units": [)" + c.units + "]" +
                                      std::string(c.rest) + "}");
    auto resp = ingest(req);
    ASSERT_TRUE(resp) << resp.error().message();
    // Every unit sent is created, duplicates of a code included.
    EXPECT_EQ(resp->UnitsCreated, static_cast<std::int64_t>(req.Units.size()));
    EXPECT_EQ(resp->TriplesCreated, c.triplesCreated);
    EXPECT_EQ(resp->ConceptsCreated, c.conceptsCreated);
    EXPECT_EQ(resp->RelationsCreated, c.relationsCreated);
    EXPECT_THAT(select(kTriplesOfDocument, resp->DocumentID), UnorderedElementsAreArray(c.triples));
    Rows texts;
    for (const UnitRequest& u : req.Units) texts.push_back(u.Text);
    // Unit texts come back exactly as sent, multi-byte characters included.
    EXPECT_THAT(select("SELECT text FROM units WHERE document_id = $1 ORDER BY order_index", resp->DocumentID),
                ElementsAreArray(texts));
  }
}

// The second triple names unit z and fails before its upserts, so the third is never tried.
// Everything stored before that stays: the document, the unit, the listed c1 and r1, and s, o, r
// and the triple from the first entry.
TEST_F(Ingestion, UnknownUnitCodeStopsAfterWhatWasStored) {
  auto resp = ingest(request(R"({
    "document": {"title": "T", "type": "law"},
    "units": [{"level": "a", "code": "a", "text": "t"}],
    "concepts": [{"name": "c1"}],
    "relations": [{"name": "r1"}],
    "triples": [{"subject": "s", "relation": "r", "object": "o", "unit_code": "a"},
                {"subject": "s", "relation": "r", "object": "o", "unit_code": "z"},
                {"subject": "s2", "relation": "r", "object": "o", "unit_code": "a"}]
  })"));
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().message(), "creating triple s-r-o: unit code z not found");
  EXPECT_EQ(count("documents"), "1");
  EXPECT_THAT(select("SELECT code FROM units"), ElementsAre("a"));
  EXPECT_THAT(select("SELECT name FROM concepts ORDER BY name"), ElementsAre("c1", "o", "s"));
  EXPECT_THAT(select("SELECT name FROM relations ORDER BY name"), ElementsAre("r", "r1"));
  EXPECT_EQ(count("triples"), "1");
}

// A fault while storing the middle one of three extracted triples: a statement's own error
// skips that match, while a lost connection or a cancelled request ends the ingest, so
// that no success is answered for work cut short.
TEST_F(Ingestion, ExtractionSkipsAStatementErrorButStopsWhenCutShort) {
  struct Case {
    std::string_view name;
    std::string_view fault;    // what the insert of the triple with object "fault" does
    bool cancelMidway;         // the request is cancelled while that insert runs
    std::string_view error;    // the ingest's error, or empty for a success
    std::string_view triples;  // triples stored
  };
  const Case cases[] = {
      {"statement error", "RAISE EXCEPTION 'refused'", false, "", "2"},
      {"backend terminated", "PERFORM pg_terminate_backend(pg_backend_pid()); PERFORM pg_sleep(5)", false,
       "extracting triples from unit 1: FATAL: terminating connection due to administrator command", "1"},
      {"request cancelled", "PERFORM pg_sleep(5)", true, "extracting triples from unit 1: context canceled", "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    // The trigger affects only the insert whose object concept is named fault, which is the middle
    // match "c must fault".
    select(
        db::Statement::Assembled("CREATE FUNCTION fault() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                                 "IF (SELECT name FROM concepts WHERE id = NEW.object_id) = 'fault' THEN " +
                                 std::string(c.fault) + "; END IF; RETURN NEW; END $$"));
    select("CREATE TRIGGER fault BEFORE INSERT ON triples FOR EACH ROW EXECUTE FUNCTION fault()");
    Ctx ctx;
    // The timer expires 300 ms into the five-second sleep of the fault insert, and it only cancels
    // when cancelMidway set up the wait.
    asio::steady_timer cancel(ioc_, std::chrono::milliseconds(300));
    if (c.cancelMidway)
      cancel.async_wait([ctx](boost::system::error_code ec) {
        // A nonzero code means the wait ended without expiring, so the request is cancelled only
        // on a real expiry.
        if (!ec) ctx.Cancel();
      });
    auto resp = RunSync(ioc_, svc_->IngestLegalContent(ctx, request(R"({
      "document": {"title": "T", "type": "law"},
      "units": [{"level": "a", "code": "1", "text": "a must b. c must fault. d must e."}]})")));
    // A statement error skips just the fault triple, leaving 2 stored. When cut short, only the
    // triple stored before the fault remains and the error carries the unit code prefix.
    if (c.error.empty()) {
      ASSERT_TRUE(resp) << resp.error().message();
      EXPECT_EQ(resp->TriplesCreated, 2);
    } else {
      ASSERT_FALSE(resp);
      EXPECT_THAT(resp.error().message(), StartsWith(std::string(c.error)));
    }
    EXPECT_EQ(count("triples"), c.triples);
  }
}

// Units are stored before concepts, so the refused second unit leaves only unit a and no concepts
// or triples. Without a code key the error names an empty code.
TEST_F(Ingestion, RejectedUnitStopsAfterEarlierUnits) {
  struct Case {
    std::string_view code;  // JSON of the failing unit's code key, or empty for none
    std::string_view prefix;
  };
  const Case cases[] = {
      {R"("code": "b",)", "creating unit b: ERROR: invalid byte sequence"},
      {"", "creating unit : ERROR: invalid byte sequence"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    reset();
    // The database refuses a NUL character in text.
    auto resp = ingest(request(R"({"document": {"title": "T", "type": "law"}, "units": [
        {"level": "a", "code": "a", "text": "A must b.", "order_index": 1},
        {"level": "a", )" + std::string(c.code) +
                               R"( "text": "bad\u0000text", "order_index": 2},
        {"level": "a", "code": "c", "text": "t", "order_index": 3}],
      "concepts": [{"name": "c1"}]})"));
    ASSERT_FALSE(resp);
    EXPECT_THAT(resp.error().message(), StartsWith(std::string(c.prefix)));
    EXPECT_THAT(resp.error().message(), HasSubstr("(SQLSTATE 22021)"));
    EXPECT_EQ(count("documents"), "1");
    EXPECT_THAT(select("SELECT code FROM units"), ElementsAre("a"));
    EXPECT_EQ(count("concepts"), "0");
    EXPECT_EQ(count("triples"), "0");
  }
}

}  // namespace
}  // namespace lexgraph::graph::ingestion
