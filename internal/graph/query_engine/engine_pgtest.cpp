/*
 * Database-backed tests for the query engine. Each test gets a fresh database seeded with one act,
 * two articles, four concepts, two relations and three triples. A fixture owns the io_context,
 * pool, repository and engine, and runs coroutines to completion through run(). The tests cover
 * candidate merging across terms, ranked answers with and without the debug report, stop-word
 * questions that must not touch the database, stars lacking relations or triples and their JSON,
 * and how database failures are wrapped by stage.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "internal/db/pool.hpp"
#include "internal/graph/query_engine/engine.hpp"
#include "internal/platform/json/writer.hpp"
#include "tests/support/pgtest.hpp"
#include "tests/support/run.hpp"

namespace lexgraph::graph::query_engine {
namespace {

using namespace repository;

// Throws so that a failed insert aborts seeding rather than leaving a partial data set for the
// test.
void must(const Status& s) {
  if (!s) throw std::runtime_error("seeding: " + s.error().message());
}

// Two units of one act; concepts and relations named after the words a question uses.
struct Seeded {
  // seed() fills these members and assertions read them back, e.g. s_.u1.ID against answers and
  // s_.penalizes.ID against candidates.
  Unit u1, u2;
  Concept driving, licence, licenceFee, parking;
  Relation penalizes, requiresRel;
  Triple t1, t2, t3;
};

class QueryEngineDb : public ::testing::Test {
 protected:
  // SetUp calls reset, so every test starts on its own fresh database.
  void SetUp() override { reset(); }
  void TearDown() override { closePool(); }

  // Closes any previous pool first, so a test can call reset mid-way to start over, as the failure
  // test does before each drop.
  void reset() {
    closePool();
    pool_ = run(db::Connect(Ctx{}, lexgraph::testing::FreshDatabase("query_engine"))).value();
    repo_ = std::make_unique<Repository>(*pool_);
    engine_ = std::make_unique<QueryEngine>(*repo_);
    run(seed());
  }

  void closePool() {
    // Does nothing on the first reset, when no pool exists yet.
    if (!pool_) return;
    // Closes the pool while the engine and repository still exist. They are then released in
    // order, dependents first: the engine refers to the repository, and the repository to the
    // pool.
    run(pool_->Close());
    engine_.reset();
    repo_.reset();
    pool_.reset();
  }

  template <class T>
  T run(Task<T> t) {
    // Drives the coroutine on the fixture's io_context until it finishes, so tests read as plain
    // synchronous code.
    return lexgraph::testing::RunSync(ioc_, std::move(t));
  }

  Task<void> seed() {
    Ctx ctx;
    Document doc;
    doc.Title = "Road Traffic Act";
    doc.Type = "act";
    doc.Status = "active";
    // The unit lambda captures doc by reference, so it reads doc.ID as it stands after
    // CreateDocument.
    must(co_await repo_->CreateDocument(ctx, doc));
    auto unit = [&](const char* code, const char* text, std::int64_t order) {
      Unit u;
      u.DocumentID = doc.ID;
      u.Level = "article";
      u.Code = code;
      u.Text = text;
      u.OrderIndex = order;
      return u;
    };
    s_.u1 = unit("1", "Driving without a licence penalizes the driver.", 1);
    s_.u2 = unit("2", "Licence holders must carry it.", 2);
    must(co_await repo_->CreateUnit(ctx, s_.u1));
    must(co_await repo_->CreateUnit(ctx, s_.u2));

    // Pointers into s_ let each created concept be checked later against what the engine returns.
    for (auto [c, name] : {std::pair{&s_.driving, "driving"},
                           {&s_.licence, "licence"},
                           {&s_.licenceFee, "licence fee"},
                           {&s_.parking, "parking"}}) {
      c->Name = name;
      c->Type = "entity";
      must(co_await repo_->CreateConcept(ctx, *c));
    }
    for (auto [r, name] : {std::pair{&s_.penalizes, "penalizes"}, {&s_.requiresRel, "requires"}}) {
      r->Name = name;
      r->RelationType = "legal_rule";
      must(co_await repo_->CreateRelation(ctx, *r));
    }
    auto triple = [](const Concept& s, const Relation& r, const Concept& o, const Unit& u, const char* ref,
                     float tfidf) {
      Triple t;
      t.SubjectID = s.ID;
      t.RelationID = r.ID;
      t.ObjectID = o.ID;
      t.UnitID = u.ID;
      t.DocRef = ref;
      t.Confidence = 0.9f;
      t.TfIdf = tfidf;
      return t;
    };
    // t1 is the only triple with a nonzero tf-idf and a context, which the ranking expectations
    // below rely on.
    s_.t1 = triple(s_.driving, s_.penalizes, s_.licence, s_.u1, "act art.1", 0.5f);
    s_.t1.Context = "unlicensed driving";
    // t2 swaps t1's subject and object and sits in the second article, with tf-idf 0.
    s_.t2 = triple(s_.licence, s_.penalizes, s_.driving, s_.u2, "act art.2", 0);
    // t3 uses the "requires" relation, which the main question never names, so it never becomes an
    // answer there.
    s_.t3 = triple(s_.driving, s_.requiresRel, s_.licence, s_.u1, "act art.1 bis", 0);
    for (Triple* t : {&s_.t1, &s_.t2, &s_.t3}) must(co_await repo_->InsertTriple(ctx, *t));
  }

  // Debug defaults to on because most tests inspect the debug report.
  Result<QueryResult> ask(std::string text, bool debug = true, Ctx ctx = Ctx{}) {
    return run(engine_->ProcessQuery(std::move(ctx), *pool_, std::move(text), debug));
  }

  // Declared first, so it is destroyed last, after the engine, repository and pool that run()
  // drives on it.
  asio::io_context ioc_;
  std::shared_ptr<db::Pool> pool_;
  std::unique_ptr<Repository> repo_;
  std::unique_ptr<QueryEngine> engine_;
  Seeded s_;
};

// Leaves out IDs; the tests check those separately against s_.
std::string describe(const QueryCandidate& c) {
  return c.Type + "/" + c.Name + "/" + std::to_string(c.Score) + "/" + c.MatchType;
}

TEST_F(QueryEngineDb, CandidatesMergeAcrossTermsKeepingTheBestScore) {
  // "licence fee" and "penalizes" are first met as fuzzy hits (0.7) and later exactly (1.0);
  // "driving" is only ever a fuzzy hit.
  std::vector<std::string> terms = {"licence", "penal", "driv", "licence fee", "penalizes"};
  // Calls the candidate stage directly with terms already split, bypassing term extraction.
  auto got = run(engine_->findAllCandidates(Ctx{}, *pool_, terms));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_TRUE(got->has_value());
  const auto& list = **got;
  // Seven: licence, licence fee and driving each as subject and as object (six), plus penalizes.
  ASSERT_EQ(list.size(), 7u);

  // Equal scores come in no defined order: compare the score groups as sets.
  std::vector<std::string> best, rest;
  // The first five form the 1.0 group and the last two the 0.7 group; sorting each group makes the
  // check independent of tie order.
  for (std::size_t i = 0; i < list.size(); ++i) (i < 5 ? best : rest).push_back(describe(list[i]));
  std::sort(best.begin(), best.end());
  std::sort(rest.begin(), rest.end());
  EXPECT_EQ(best, (std::vector<std::string>{"object/licence fee/1.000000/exact", "object/licence/1.000000/exact",
                                            "relation/penalizes/1.000000/exact", "subject/licence fee/1.000000/exact",
                                            "subject/licence/1.000000/exact"}));
  EXPECT_EQ(rest, (std::vector<std::string>{"object/driving/0.700000/fuzzy", "subject/driving/0.700000/fuzzy"}));

  // Concept candidates must carry only a concept ID, and the relation only its relation ID.
  for (const auto& c : list) {
    if (c.Type == "relation") {
      EXPECT_EQ(c.RelationID, s_.penalizes.ID);
      EXPECT_FALSE(c.ConceptID.has_value());
    } else {
      EXPECT_TRUE(c.ConceptID.has_value()) << describe(c);
      EXPECT_FALSE(c.RelationID.has_value()) << describe(c);
    }
  }
}

TEST_F(QueryEngineDb, QuestionWithHitsIsAnsweredBestFirst) {
  auto got = ask("What penalizes driving without a licence?");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_TRUE(got->Answers.has_value());
  const auto& answers = *got->Answers;
  // t3 is never found: its relation is not among the candidates. Both others are found by
  // all four stars and answered once, with the first star's weight.
  ASSERT_EQ(answers.size(), 2u);
  // Answers come best first, so t1's higher total puts it ahead of t2.
  EXPECT_EQ(answers[0].DocRef, "act art.1");
  EXPECT_EQ(answers[0].UnitID, s_.u1.ID.ToString());
  // tf-idf 0.5, all three names in the question, 3 of its 6 words in the unit text.
  EXPECT_FLOAT_EQ(answers[0].Score, 0.5f * 0.2f + 1.1f + 0.1f);
  EXPECT_EQ(answers[0].Context, "unlicensed driving");
  EXPECT_EQ(answers[0].Snippet, s_.u1.Text);
  EXPECT_EQ(answers[1].DocRef, "act art.2");
  EXPECT_EQ(answers[1].UnitID, s_.u2.ID.ToString());
  // t2 has tf-idf 0, and the test expects just the 1.1 that the first answer also gets for its
  // names.
  EXPECT_FLOAT_EQ(answers[1].Score, 1.1f);
  EXPECT_FALSE(answers[1].Context.has_value());

  ASSERT_TRUE(got->Debug.has_value());
  const auto& debug = *got->Debug;
  EXPECT_EQ(debug.Query, "What penalizes driving without a licence?");
  ASSERT_TRUE(debug.Candidates.has_value());
  EXPECT_EQ(debug.Candidates->size(), 7u);  // driving, licence, licence fee twice each; penalizes
  ASSERT_TRUE(debug.Stars.has_value());
  ASSERT_EQ(debug.Stars->size(), 4u);
  for (const auto& star : *debug.Stars) {
    ASSERT_TRUE(star.MatchingTriples.has_value());
    EXPECT_EQ(star.MatchingTriples->size(), 2u);
  }
  EXPECT_EQ((*debug.Stars)[0].MatchingTriples->front().ID, s_.t1.ID);  // highest tf-idf first

  // The same question without debug: the answers stay the same and no report is built.
  auto without = ask("What penalizes driving without a licence?", false);
  ASSERT_TRUE(without.has_value()) << without.error().message();
  EXPECT_FALSE(without->Debug.has_value());
  ASSERT_TRUE(without->Answers.has_value());
  EXPECT_EQ(without->Answers->size(), 2u);
}

TEST_F(QueryEngineDb, StopWordsOnlyTouchNoDatabase) {
  // A cancelled context fails any database call, so success proves there was none.
  Ctx cancelled;
  cancelled.Cancel();
  // The test expects every word here, whatever its case, to be dropped as a stop word, leaving no
  // terms.
  auto got = ask("What is THE of?", true, cancelled);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // With no candidates there are no stars and no answers, each absent rather than empty.
  EXPECT_FALSE(got->Answers.has_value());
  ASSERT_TRUE(got->Debug.has_value());
  const auto& debug = *got->Debug;
  EXPECT_FALSE(debug.Stars.has_value());
  EXPECT_FALSE(debug.Candidates.has_value());
  EXPECT_EQ(debug.Query, "What is THE of?");
  std::vector<std::string> names;
  std::int64_t parts = 0;
  for (const auto& [name, ms] : debug.Timings) {
    names.push_back(name);
    EXPECT_GE(ms, 0) << name;
    if (name != "total") parts += ms;
  }
  // The map yields names in sorted order, not pipeline order, and all six stages appear even when
  // the later ones did nothing.
  EXPECT_EQ(names, (std::vector<std::string>{"candidate_search", "ranking", "star_building", "term_extraction", "total",
                                             "triple_matching"}));
  // Each stage is floored to whole milliseconds on its own, so their sum cannot exceed the floored
  // total.
  EXPECT_GE(debug.Timings.at("total"), parts);
}

// Both questions match concepts only; "driving licence" finds all three triples per star, and
// "parking" finds none.
TEST_F(QueryEngineDb, StarsWithoutRelationsOrWithoutTriples) {
  struct Case {
    const char* question;
    std::size_t triplesPerStar;  // 0: none found
  };
  // A triplesPerStar of 0 expects MatchingTriples to stay absent, not empty.
  for (const Case& c : {Case{"driving licence", 3}, Case{"parking", 0}}) {
    SCOPED_TRACE(c.question);
    auto got = ask(c.question);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    ASSERT_TRUE(got->Debug && got->Debug->Stars);
    const auto& stars = *got->Debug->Stars;
    ASSERT_EQ(stars.size(), 2u);
    for (const auto& star : stars) {
      // No relation term in either question, so every star has subject candidates but no relation
      // candidates.
      EXPECT_TRUE(star.RelationCandidates.empty());
      EXPECT_FALSE(star.SubjectCandidates.empty());
      if (c.triplesPerStar == 0) {
        EXPECT_FALSE(star.MatchingTriples.has_value());
      } else {
        ASSERT_TRUE(star.MatchingTriples.has_value());
        EXPECT_EQ(star.MatchingTriples->size(), c.triplesPerStar);
      }
    }
    // Answers exist only when stars found triples, and then there is one per triple.
    EXPECT_EQ(got->Answers.has_value(), c.triplesPerStar != 0);
    if (got->Answers) {
      EXPECT_EQ(got->Answers->size(), c.triplesPerStar);
    }

    json::Writer w;
    WriteJson(w, *got);
    const std::string body = w.Finish();
    // The JSON shows an empty relation list as [] and an absent triple list as null.
    EXPECT_NE(body.find(R"("relation_candidates":[],)"), std::string::npos) << body;
    EXPECT_EQ(body.find(R"("matching_triples":null)") != std::string::npos, c.triplesPerStar == 0) << body;
  }
}

// Dropping a table makes the first statement touching it fail; the message names the stage and
// search that failed first.
TEST_F(QueryEngineDb, DatabaseFailuresAreWrappedByStage) {
  struct Case {
    db::Statement drop;
    std::string want;
  };
  const Case cases[] = {
      // The candidate searches never read documents; the star search joins them.
      {"DROP TABLE documents CASCADE",
       R"(executing star 0: ERROR: relation "documents" does not exist (SQLSTATE 42P01))"},
      {"DROP TABLE concepts CASCADE", R"(finding candidates: finding concept candidates for 'penalizes': )"
                                      R"(ERROR: relation "concepts" does not exist (SQLSTATE 42P01))"},
      {"DROP TABLE relations CASCADE", R"(finding candidates: finding relation candidates for 'penalizes': )"
                                       R"(ERROR: relation "relations" does not exist (SQLSTATE 42P01))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.drop.Text());
    // Each case starts from a freshly seeded database, so an earlier drop does not carry over.
    reset();
    // CASCADE also removes dependent objects such as foreign keys pointing at the dropped table.
    auto dropped = run(pool_->Query(Ctx{}, c.drop, db::Params()));
    ASSERT_TRUE(dropped.has_value()) << dropped.error().message();
    auto got = ask("What penalizes driving without a licence?");
    ASSERT_FALSE(got.has_value());
    // The whole chain of wrapped contexts is compared, ending with the database's own error text.
    EXPECT_EQ(got.error().message(), c.want);
  }
}

}  // namespace
}  // namespace lexgraph::graph::query_engine
