/*
 * Exercises the Repository against a real PostgreSQL database: documents and units read back as
 * written, concept and relation lists keep null apart from empty, candidate searches score and
 * rank terms, upserts merge lists, star searches filter and rank triples, and concurrent writes to
 * one name neither lose entries nor duplicate rows. RepositoryTest creates one database per suite
 * and empties the five tables before each test, then opens a pool and a Repository on it. Each
 * repository call is a Task run to its result by Sync on the fixture's io_context, while an admin
 * session reads and writes beside the repository in text form. StarSearchTest and ConcurrencyTest
 * build on that fixture, and StarQuery checks the SQL text BuildStarQuery makes without a
 * database.
 */
#include "internal/graph/repository/repository.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "internal/db/pool.hpp"
#include "internal/graph/repository/star_query.hpp"
#include "internal/platform/core/asio.hpp"
#include "tests/support/pgtest.hpp"
#include "tests/support/pool.hpp"
#include "tests/support/run.hpp"

namespace lexgraph::graph::repository {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::UnorderedElementsAreArray;
using List = std::vector<std::string>;
using lexgraph::testing::RunParallel;

// Tuples of every field let one EXPECT_EQ compare whole records; CreatedAt is included, so a read
// must return the timestamp the create filled in.
auto UnitFields(const Unit& u) {
  return std::tie(u.ID, u.DocumentID, u.Level, u.Code, u.Text, u.ParentID, u.OrderIndex, u.CreatedAt);
}
// Covers the optional Number, Year and Authority too, so an absent field must read back absent and
// a present one present.
auto DocumentFields(const Document& d) {
  return std::tie(d.ID, d.Title, d.Type, d.Number, d.Year, d.Authority, d.Status, d.CreatedAt, d.UpdatedAt);
}

// Minimal candidates of each kind: only the identifier of their own kind is set, and the star
// search takes nothing else from them.
QueryCandidate ConceptCandidate(Uuid id) { return {"subject", id, std::nullopt, "c", 1, "exact"}; }
QueryCandidate RelationCandidate(Uuid id) { return {"relation", std::nullopt, id, "r", 1, "exact"}; }

class RepositoryTest : public ::testing::Test {
 protected:
  // Runs once per suite, so all tests of a suite share one database and depend on SetUp's truncate
  // to start from empty tables.
  static void SetUpTestSuite() { conninfo_ = lexgraph::testing::FreshDatabase("repository"); }

  void SetUp() override {
    admin_.emplace(conninfo_);
    // Truncating before the pool opens gives each test five empty tables, whatever the previous
    // test left; CASCADE also empties tables that reference these.
    Column("TRUNCATE triples, units, documents, concepts, relations CASCADE");
    pool_ = lexgraph::testing::OpenPool(ioc_, conninfo_);
    // The repository keeps a reference to *pool_, so repo_ must not outlive pool_; it is declared
    // after it and therefore destroyed first.
    repo_.emplace(*pool_);
  }

  template <class T>
  T Sync(Task<T> task) {
    // Drives the task to its result on ioc_, so a test reads repository calls as plain sequential
    // code.
    return lexgraph::testing::RunSync(ioc_, std::move(task));
  }
  Repository& repo() { return *repo_; }

  // Read beside the repository, in text form.
  std::vector<std::optional<std::string>> Column(const std::string& sql, const std::vector<std::string>& params = {}) {
    return admin_->Column(sql, params);
  }
  std::string One(const std::string& sql, const std::vector<std::string>& params = {}) {
    return admin_->One(sql, params);
  }

  // Setup helpers throw on a failed create instead of asserting, so they can sit inside
  // expressions and initializer lists; the returned record carries what the create filled in, such
  // as its ID.
  Document NewDocument(std::string title) {
    Document d;
    d.Title = std::move(title);
    d.Type = "law";
    d.Status = "active";
    auto ok = Sync(repo().CreateDocument(Ctx{}, d));
    if (!ok) throw std::runtime_error(ok.error().message());
    return d;
  }
  Unit NewUnit(const Document& doc, std::string text) {
    Unit u;
    u.DocumentID = doc.ID;
    u.Level = "article";
    u.Text = std::move(text);
    auto ok = Sync(repo().CreateUnit(Ctx{}, u));
    if (!ok) throw std::runtime_error(ok.error().message());
    return u;
  }
  Concept NewConcept(std::string name, TextList synonyms = List{}, TextList keywords = List{}) {
    Concept c;
    c.Name = std::move(name);
    c.Type = "entity";
    c.Synonyms = std::move(synonyms);
    c.Keywords = std::move(keywords);
    auto ok = Sync(repo().CreateConcept(Ctx{}, c));
    if (!ok) throw std::runtime_error(ok.error().message());
    return c;
  }
  Relation NewRelation(std::string name, TextList keywords = List{}) {
    Relation r;
    r.Name = std::move(name);
    r.RelationType = "legal_rule";
    r.Keywords = std::move(keywords);
    auto ok = Sync(repo().CreateRelation(Ctx{}, r));
    if (!ok) throw std::runtime_error(ok.error().message());
    return r;
  }
  // The stored row, through the repository's own lookup.
  Concept StoredConcept(const std::string& name) {
    // A name that was not stored comes back inserted and throws, so a passing call proves the row
    // existed; the type argument only matters when a row is inserted.
    auto got = Sync(repo().GetOrCreateConcept(Ctx{}, name, "unused"));
    if (!got || got->inserted) throw std::runtime_error("no concept " + name);
    return got->record;
  }
  Relation StoredRelation(const std::string& name) {
    auto got = Sync(repo().GetOrCreateRelation(Ctx{}, name, "unused"));
    if (!got || got->inserted) throw std::runtime_error("no relation " + name);
    return got->record;
  }

  // Set once per suite and shared by every test in it, including the second pool
  // ReadsRunOnThePoolGiven opens.
  static inline std::string conninfo_;
  // Built from conninfo_ alone, independent of pool_, so its reads and writes do not go through
  // the repository.
  std::optional<lexgraph::testing::AdminSession> admin_;
  asio::io_context ioc_;  // outlives the pool
  std::shared_ptr<db::Pool> pool_;
  std::optional<Repository> repo_;
};

// The cases separate absent from present-but-empty-or-zero, and the minimum int64 year must come
// back unchanged.
TEST_F(RepositoryTest, DocumentsReadBackWithAbsentFieldsAbsent) {
  struct Case {
    const char* what;
    std::optional<std::string> number;
    std::optional<std::int64_t> year;
    std::optional<std::string> authority;
  };
  const Case cases[] = {
      {"all absent", std::nullopt, std::nullopt, std::nullopt},
      {"present but empty or zero", "", 0, ""},
      {"present", "12/2020", std::numeric_limits<std::int64_t>::min(), "Parliament"},
  };
  for (const Case& tc : cases) {
    Document d;
    d.Title = "Act";
    d.Type = "law";
    d.Number = tc.number;
    d.Year = tc.year;
    d.Authority = tc.authority;
    d.Status = "active";
    ASSERT_TRUE(Sync(repo().CreateDocument(Ctx{}, d))) << tc.what;
    // CreateDocument fills the identifier and both timestamps into d; they must be equal at
    // creation and within a minute of the test's clock.
    EXPECT_FALSE(d.ID.IsNil()) << tc.what;
    EXPECT_EQ(d.CreatedAt, d.UpdatedAt) << tc.what;
    EXPECT_LT(std::chrono::abs(d.CreatedAt - std::chrono::system_clock::now()), 1min) << tc.what;

    // A document is read only through a unit's join, so each case adds a unit to reach its
    // document.
    Unit u = NewUnit(d, "text");
    auto got = Sync(repo().GetUnitsWithDocument(Ctx{}, *pool_, u.ID));
    ASSERT_TRUE(got) << tc.what << ": " << got.error().message();
    EXPECT_EQ(DocumentFields(got->second), DocumentFields(d)) << tc.what;
    // Optional equality separates nullopt from 0, so the second case fails if a stored 0 reads
    // back absent.
    EXPECT_EQ(got->second.Year, tc.year) << tc.what;  // absent, not zero
  }
}

TEST_F(RepositoryTest, UnitsReadBackAsStored) {
  Document doc = NewDocument("Code");
  Unit root = NewUnit(doc, "root");
  struct Case {
    const char* what;
    std::optional<std::string> code;
    std::optional<Uuid> parent;
    std::int64_t order;
  };
  // Order index takes both int64 extremes, and a parent may be another unit of the same document.
  const Case cases[] = {
      {"no code, no parent", std::nullopt, std::nullopt, 0},
      {"empty code", "", std::nullopt, std::numeric_limits<std::int64_t>::max()},
      {"code and parent", "Art. 1", root.ID, std::numeric_limits<std::int64_t>::min()},
  };
  for (const Case& tc : cases) {
    Unit u;
    u.DocumentID = doc.ID;
    u.Level = "article";
    u.Code = tc.code;
    // Non-ASCII text must come back byte for byte.
    u.Text = "Ünïcode text";
    u.ParentID = tc.parent;
    u.OrderIndex = tc.order;
    ASSERT_TRUE(Sync(repo().CreateUnit(Ctx{}, u))) << tc.what;
    EXPECT_FALSE(u.ID.IsNil()) << tc.what;

    // GetUnit and GetUnitsWithDocument must agree with each other and with the record CreateUnit
    // filled in.
    auto one = Sync(repo().GetUnit(Ctx{}, *pool_, u.ID));
    ASSERT_TRUE(one) << tc.what << ": " << one.error().message();
    EXPECT_EQ(UnitFields(*one), UnitFields(u)) << tc.what;
    EXPECT_EQ(one->Code, tc.code) << tc.what;  // "" stays present

    auto both = Sync(repo().GetUnitsWithDocument(Ctx{}, *pool_, u.ID));
    ASSERT_TRUE(both) << tc.what << ": " << both.error().message();
    EXPECT_EQ(UnitFields(both->first), UnitFields(u)) << tc.what;
    EXPECT_EQ(DocumentFields(both->second), DocumentFields(doc)) << tc.what;
  }
}

TEST_F(RepositoryTest, UnknownUnitIsTheNoRowsError) {
  Document doc = NewDocument("Act");
  // Neither a random identifier nor a document's identifier names a unit.
  for (Uuid id : {*uuid::Parse("6f1c2b7e-0d5a-4c4e-9a57-1f0e2d3c4b5a"), doc.ID}) {
    // Both lookups pass on the no-rows error unchanged, so db::IsNoRows tells a missing unit apart
    // from other failures.
    auto unit = Sync(repo().GetUnit(Ctx{}, *pool_, id));
    ASSERT_FALSE(unit);
    EXPECT_EQ(unit.error().message(), "no rows in result set");
    EXPECT_TRUE(db::IsNoRows(unit.error()));

    auto both = Sync(repo().GetUnitsWithDocument(Ctx{}, *pool_, id));
    ASSERT_FALSE(both);
    EXPECT_EQ(both.error().message(), "no rows in result set");
    EXPECT_TRUE(db::IsNoRows(both.error()));
  }
}

template <class T>
std::string outcome(const Result<T>& r) {
  // Collapses a read to "read" on success or to its error text, so one expectation fits every
  // result type.
  return r ? "read" : r.error().message();
}

// A read runs on the pool it is given, never on the repository's own: a request that chose
// a standby reads nothing from the primary.
TEST_F(RepositoryTest, ReadsRunOnThePoolGiven) {
  Document doc = NewDocument("Act");
  Unit unit = NewUnit(doc, "The tenant pays the rent.");
  Concept tenant = NewConcept("tenant");
  // A second pool on the same database, closed before use: its "closed pool" error shows a read
  // ran there, while a read that used the repository's own pool would answer "read".
  auto other = db::Open(conninfo_).value();
  Sync(other->Close());  // every statement on it fails at once
  db::Pool& closed = *other;
  // A star with one subject candidate, used by both the single and the batched star search.
  const QueryStar star{{ConceptCandidate(tenant.ID)}, {}, {}, std::nullopt};
  const std::pair<std::string_view, std::function<std::string(db::Pool&)>> reads[] = {
      {"GetUnit", [&](db::Pool& on) { return outcome(Sync(repo().GetUnit(Ctx{}, on, unit.ID))); }},
      {"GetUnitsWithDocument",
       [&](db::Pool& on) { return outcome(Sync(repo().GetUnitsWithDocument(Ctx{}, on, unit.ID))); }},
      {"UnitTextBytes", [&](db::Pool& on) { return outcome(Sync(repo().UnitTextBytes(Ctx{}, on, unit.ID))); }},
      {"FindConceptCandidates",
       [&](db::Pool& on) { return outcome(Sync(repo().FindConceptCandidates(Ctx{}, on, "tenant"))); }},
      {"FindRelationCandidates",
       [&](db::Pool& on) { return outcome(Sync(repo().FindRelationCandidates(Ctx{}, on, "tenant"))); }},
      {"FindTriplesByStar", [&](db::Pool& on) { return outcome(Sync(repo().FindTriplesByStar(Ctx{}, on, star))); }},
      {"FindCandidatesOfTerms",
       [&](db::Pool& on) { return outcome(Sync(repo().FindCandidatesOfTerms(Ctx{}, on, {"tenant"}))); }},
      {"FindTriplesByStars", [&](db::Pool& on) { return outcome(Sync(repo().FindTriplesByStars(Ctx{}, on, {star}))); }},
  };
  for (const auto& [name, read] : reads) {
    // Each read is first checked on the open pool, proving it succeeds with these arguments, then
    // on the closed one.
    EXPECT_EQ(read(*pool_), "read") << name;
    EXPECT_EQ(read(closed), "closed pool") << name << " read on the repository's pool";
  }
}

TEST_F(RepositoryTest, ListsKeepNullApartFromEmpty) {
  struct Case {
    TextList first, second;
  };
  // Null and empty lists in both positions, plus lists whose entries are empty strings, which must
  // survive as entries.
  const Case cases[] = {
      {std::nullopt, List{}},
      {List{}, std::nullopt},
      {List{"", "a"}, List{"K", ""}},
  };
  int n = 0;
  for (const Case& tc : cases) {
    const std::string name = fmt::format("list {}", n++);
    Concept c = NewConcept(name, tc.first, tc.second);
    Concept back = StoredConcept(name);
    EXPECT_EQ(back.ID, c.ID);
    EXPECT_EQ(back.Synonyms, tc.first) << name;
    EXPECT_EQ(back.Keywords, tc.second) << name;
    EXPECT_EQ(back.Description, std::nullopt) << name;
    // Checks the columns themselves, not the decoded record: PostgreSQL prints booleans as true or
    // false and fmt prints bool the same way, so case 0 expects "truefalse" and case 2
    // "falsefalse".
    EXPECT_EQ(One("SELECT (synonyms IS NULL)::text || (keywords IS NULL)::text FROM concepts WHERE name = $1", {name}),
              fmt::format("{}{}", !tc.first, !tc.second))
        << name;

    // A relation has only a keyword list, so the first list of each case is checked against it.
    NewRelation(name, tc.first);
    EXPECT_EQ(StoredRelation(name).Keywords, tc.first) << name;
  }
  // Nothing writes a description, but a stored one is read.
  Column("UPDATE concepts SET description = 'told' WHERE name = 'list 0'");
  // An empty description reads back as "", not as absent.
  Column("UPDATE relations SET description = '' WHERE name = 'list 0'");
  EXPECT_EQ(StoredConcept("list 0").Description, "told");
  EXPECT_EQ(StoredRelation("list 0").Description, "");
}

TEST_F(RepositoryTest, CandidatesCarryScoreMatchTypeAndTheirKindsIdentifier) {
  std::map<std::string, Uuid> ids;
  // The names cover every match kind: Fine has itself as synonym and keyword, Fee has "Fine" as a
  // synonym, Tax has the keyword "Levy", and Obligation's null lists must not break the search.
  for (const Concept& c :
       {NewConcept("Penalty"), NewConcept("Fine", List{"fine"}, List{"fine"}),
        NewConcept("Fee", List{"Charge", "Fine"}), NewConcept("Tax", List{}, List{"Levy"}), NewConcept("Contract"),
        NewConcept("Ärzte"), NewConcept("Obligation", std::nullopt, std::nullopt)}) {
    ids[c.Name] = c.ID;
  }
  // prohibits gets the keyword Forbids; requires has a null keyword list.
  for (const Relation& r : {NewRelation("prohibits", List{"Forbids"}), NewRelation("requires", std::nullopt)}) {
    ids[r.Name] = r.ID;
  }

  struct Want {
    std::string name;
    float score;
    std::string match;
  };
  struct Case {
    bool concepts;
    std::string term;
    std::optional<std::vector<Want>> want;
  };
  // Scores traced from these cases: exact 1.0, ignoring case and the term's surrounding blanks;
  // synonym 0.9; concept keyword 0.8 but relation keyword 0.9; substring 0.7. "fine" finds Fine
  // once, at its best score, though its synonym and keyword match too, then Fee by synonym. No
  // relation name or keyword contains "levy" or "fine", so those answer nullopt.
  const Case cases[] = {
      {true, "  Penalty ", std::vector<Want>{{"Penalty", 1.0f, "exact"}}},
      {true, "fine", std::vector<Want>{{"Fine", 1.0f, "exact"}, {"Fee", 0.9f, "synonym"}}},
      {true, "CHARGE", std::vector<Want>{{"Fee", 0.9f, "synonym"}}},
      {true, "levy", std::vector<Want>{{"Tax", 0.8f, "keyword"}}},
      {false, "forbids", std::vector<Want>{{"prohibits", 0.9f, "keyword"}}},
      {true, "tract", std::vector<Want>{{"Contract", 0.7f, "fuzzy"}}},
      {true, "ÄRZTE", std::vector<Want>{{"Ärzte", 1.0f, "exact"}}},
      {false, "PROHIBITS", std::vector<Want>{{"prohibits", 1.0f, "exact"}}},
      {false, "quire", std::vector<Want>{{"requires", 0.7f, "fuzzy"}}},
      // The term goes into LIKE as it is.
      {true, "c_nt%ct", std::vector<Want>{{"Contract", 0.7f, "fuzzy"}}},
      {false, "r_q", std::vector<Want>{{"requires", 0.7f, "fuzzy"}}},
      {true, "duty", std::nullopt},
      {false, "levy", std::nullopt},
      {false, "fine", std::nullopt},
  };
  for (const Case& tc : cases) {
    auto got = Sync(tc.concepts ? repo().FindConceptCandidates(Ctx{}, *pool_, tc.term)
                                : repo().FindRelationCandidates(Ctx{}, *pool_, tc.term));
    ASSERT_TRUE(got) << tc.term << ": " << got.error().message();
    // nullopt and an empty list are distinct answers; a term with no match must give nullopt.
    ASSERT_EQ(got->has_value(), tc.want.has_value()) << tc.term;
    if (!tc.want) continue;
    ASSERT_EQ((*got)->size(), tc.want->size()) << tc.term;
    for (std::size_t i = 0; i < tc.want->size(); ++i) {
      const QueryCandidate& c = (**got)[i];
      const Want& w = (*tc.want)[i];
      EXPECT_EQ(c.Name, w.name) << tc.term;
      EXPECT_EQ(c.Score, w.score) << tc.term << " " << w.name;
      EXPECT_EQ(c.MatchType, w.match) << tc.term << " " << w.name;
      // Each candidate carries only the identifier of its own kind, typed "subject" for concepts
      // and "relation" for relations.
      if (tc.concepts) {
        EXPECT_EQ(c.Type, "subject");
        EXPECT_EQ(c.ConceptID, ids[w.name]) << tc.term;
        EXPECT_EQ(c.RelationID, std::nullopt) << tc.term;
      } else {
        EXPECT_EQ(c.Type, "relation");
        EXPECT_EQ(c.RelationID, ids[w.name]) << tc.term;
        EXPECT_EQ(c.ConceptID, std::nullopt) << tc.term;
      }
    }
  }
}

TEST_F(RepositoryTest, BlankTermsAskTheDatabaseNothing) {
  // A cancelled context fails every statement, so a clean answer shows none ran.
  Ctx cancelled;
  // A cancelled Ctx makes any statement fail with "context canceled", as the first call shows.
  cancelled.Cancel();
  auto real = Sync(repo().FindConceptCandidates(cancelled, *pool_, "penalty"));
  ASSERT_FALSE(real);
  EXPECT_EQ(real.error().message(), "context canceled");

  // Empty, ASCII whitespace and non-ASCII space characters all count as blank; both searches must
  // answer nullopt without running a statement.
  for (const std::string term : {"", "   ", "\t\r\n", "\u00a0\u2003\u3000"}) {
    for (bool concepts : {true, false}) {
      auto got = Sync(concepts ? repo().FindConceptCandidates(cancelled, *pool_, term)
                               : repo().FindRelationCandidates(cancelled, *pool_, term));
      ASSERT_TRUE(got) << "'" << term << "': " << got.error().message();
      EXPECT_EQ(*got, std::nullopt) << "'" << term << "'";
    }
  }
}

TEST_F(RepositoryTest, TenBestCandidatesByScoreThenName) {
  NewConcept("Item");
  NewConcept("gadget", List{"item"});
  NewConcept("widget", List{}, List{"ITEM"});
  // Nine more names contain "item"; with Item, gadget and widget that makes twelve candidates for
  // ten places.
  for (const char* name : {"item k", "item b", "Z item", "item a", "an item", "item c", "item j", "item d", "item i"}) {
    NewConcept(name);
  }
  struct Case {
    std::string term;
    std::vector<std::tuple<std::string, float, std::string>> want;
  };
  // Ten results at most, by score and then by name in byte order, uppercase first ("Z item" before
  // "an item"). For "item", exact, synonym and keyword take the top three and seven fuzzy names
  // follow, dropping item j and item k. For "%", LIKE matches every name at 0.7, so order is by
  // name alone and widget and item k fall past ten.
  const Case cases[] = {
      {"item",
       {{"Item", 1.0f, "exact"},
        {"gadget", 0.9f, "synonym"},
        {"widget", 0.8f, "keyword"},
        {"Z item", 0.7f, "fuzzy"},
        {"an item", 0.7f, "fuzzy"},
        {"item a", 0.7f, "fuzzy"},
        {"item b", 0.7f, "fuzzy"},
        {"item c", 0.7f, "fuzzy"},
        {"item d", 0.7f, "fuzzy"},
        {"item i", 0.7f, "fuzzy"}}},
      {"%",
       {{"Item", 0.7f, "fuzzy"},
        {"Z item", 0.7f, "fuzzy"},
        {"an item", 0.7f, "fuzzy"},
        {"gadget", 0.7f, "fuzzy"},
        {"item a", 0.7f, "fuzzy"},
        {"item b", 0.7f, "fuzzy"},
        {"item c", 0.7f, "fuzzy"},
        {"item d", 0.7f, "fuzzy"},
        {"item i", 0.7f, "fuzzy"},
        {"item j", 0.7f, "fuzzy"}}},
  };
  for (const Case& tc : cases) {
    auto got = Sync(repo().FindConceptCandidates(Ctx{}, *pool_, tc.term));
    ASSERT_TRUE(got && *got) << tc.term;
    std::vector<std::tuple<std::string, float, std::string>> seen;
    for (const auto& c : **got) seen.emplace_back(c.Name, c.Score, c.MatchType);
    EXPECT_THAT(seen, ElementsAreArray(tc.want)) << tc.term;
  }
}

TEST_F(RepositoryTest, UpsertMergesIntoTheStoredList) {
  struct Case {
    TextList stored, given, want;
    bool updates;
  };
  // The merge rule these cases trace: given entries not already stored are appended after the
  // stored ones in given order, so a repeat inside the given list is appended twice, and repeats
  // already stored stay. Case and blanks compare exactly. An empty or null given list leaves the
  // row untouched, and a null stored list with an empty given one stays null.
  const Case cases[] = {
      {List{"a"}, List{"b", "a"}, List{"a", "b"}, true},
      {List{"a"}, List{"b", "b"}, List{"a", "b", "b"}, true},
      {List{"a"}, List{}, List{"a"}, false},
      {List{"a"}, std::nullopt, List{"a"}, false},
      {List{"a"}, List{"A", " a", "a "}, List{"a", "A", " a", "a "}, true},  // case and blanks count
      {List{"a", "a"}, List{"a", "c"}, List{"a", "a", "c"}, true},
      {std::nullopt, List{"b"}, List{"b"}, true},
      {std::nullopt, List{}, std::nullopt, false},
  };
  // The row's xmin changes with every update of it.
  auto version = [&](const char* table, const std::string& name) {
    // xmin is PostgreSQL's system column for the transaction that last wrote the row, so comparing
    // it before and after tells whether the upsert wrote anything.
    return One(fmt::format("SELECT xmin::text FROM {} WHERE name = $1", table), {name});
  };
  int n = 0;
  for (const Case& tc : cases) {
    const std::string name = fmt::format("merge {}", n++);

    Concept c = NewConcept(name, tc.stored);
    std::string before = version("concepts", name);
    // The type "other" is ignored for an existing row; only the list merges.
    auto up = Sync(repo().UpsertConcept(Ctx{}, name, tc.given, "other"));
    ASSERT_TRUE(up) << name << ": " << up.error().message();
    EXPECT_EQ(up->ID, c.ID) << name;
    EXPECT_EQ(up->Synonyms, tc.want) << name;
    EXPECT_EQ(up->Type, "entity") << name;  // the stored type stays
    Concept stored = StoredConcept(name);
    EXPECT_EQ(stored.Synonyms, tc.want) << name;
    // The concept upsert touches synonyms only, so keywords keep the empty list NewConcept wrote.
    EXPECT_EQ(stored.Keywords, List{}) << name;
    EXPECT_EQ(stored.Type, "entity") << name;
    EXPECT_EQ(version("concepts", name) != before, tc.updates) << name;

    Relation r = NewRelation(name, tc.stored);
    before = version("relations", name);
    auto upr = Sync(repo().UpsertRelation(Ctx{}, name, tc.given, "other"));
    ASSERT_TRUE(upr) << name << ": " << upr.error().message();
    EXPECT_EQ(upr->ID, r.ID) << name;
    EXPECT_EQ(upr->Keywords, tc.want) << name;
    EXPECT_EQ(upr->RelationType, "legal_rule") << name;
    Relation storedRel = StoredRelation(name);
    EXPECT_EQ(storedRel.Keywords, tc.want) << name;
    EXPECT_EQ(storedRel.RelationType, "legal_rule") << name;
    EXPECT_EQ(version("relations", name) != before, tc.updates) << name;
  }
}

TEST_F(RepositoryTest, NewNamesAndTheirTypes) {
  // Upsert fills in "general"; get-or-create takes the type as given.
  auto up = Sync(repo().UpsertConcept(Ctx{}, "Alpha", std::nullopt, ""));
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_FALSE(up->ID.IsNil());
  EXPECT_EQ(up->Type, "general");
  Concept alpha = StoredConcept("Alpha");
  EXPECT_EQ(alpha.ID, up->ID);
  EXPECT_EQ(alpha.Type, "general");
  // A row inserted by the upsert keeps the given null synonym list as null, while its keywords
  // read back empty.
  EXPECT_EQ(alpha.Synonyms, std::nullopt);
  EXPECT_EQ(alpha.Keywords, List{});

  auto beta = Sync(repo().UpsertConcept(Ctx{}, "Beta", List{"b", "b"}, "entity"));
  ASSERT_TRUE(beta);
  // An inserted list keeps its repeats; merging applies only to an existing row.
  EXPECT_EQ(StoredConcept("Beta").Synonyms, (List{"b", "b"}));
  EXPECT_EQ(StoredConcept("Beta").Type, "entity");

  auto gamma = Sync(repo().GetOrCreateConcept(Ctx{}, "Gamma", ""));
  ASSERT_TRUE(gamma) << gamma.error().message();
  EXPECT_TRUE(gamma->inserted);
  EXPECT_EQ(gamma->record.Type, "");
  // Both lists are stored as empty arrays, not null, and the empty type adds nothing, giving
  // "|{}|{}"; a null list would make the whole concatenation null.
  EXPECT_EQ(One("SELECT concept_type || '|' || synonyms::text || '|' || keywords::text FROM concepts WHERE name = "
                "'Gamma'"),
            "|{}|{}");
  // A second get-or-create finds the row, reports no insert and leaves its type alone, as does the
  // upsert after it.
  auto again = Sync(repo().GetOrCreateConcept(Ctx{}, "Gamma", "entity"));
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->inserted);
  EXPECT_EQ(again->record.ID, gamma->record.ID);
  EXPECT_EQ(again->record.Type, "");
  auto merged = Sync(repo().UpsertConcept(Ctx{}, "Gamma", List{"g"}, "entity"));
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->Type, "");

  auto rel = Sync(repo().UpsertRelation(Ctx{}, "binds", std::nullopt, ""));
  ASSERT_TRUE(rel) << rel.error().message();
  EXPECT_EQ(StoredRelation("binds").RelationType, "general");
  EXPECT_EQ(StoredRelation("binds").Keywords, std::nullopt);
  auto rel2 = Sync(repo().GetOrCreateRelation(Ctx{}, "allows", ""));
  ASSERT_TRUE(rel2);
  EXPECT_TRUE(rel2->inserted);
  EXPECT_EQ(StoredRelation("allows").RelationType, "");
  EXPECT_EQ(StoredRelation("allows").Keywords, List{});

  // Names are taken exactly: another case or a blank makes another name.
  std::vector<Uuid> seen;
  // Three names that differ only in case or a leading blank each insert their own row with its own
  // identifier.
  for (const char* name : {"Contract", "contract", " Contract"}) {
    auto got = Sync(repo().GetOrCreateConcept(Ctx{}, name, "entity"));
    ASSERT_TRUE(got) << name << ": " << got.error().message();
    EXPECT_TRUE(got->inserted) << name;
    EXPECT_THAT(seen, ::testing::Not(::testing::Contains(got->record.ID))) << name;
    seen.push_back(got->record.ID);
    // Each relation name is new as well, so the upsert inserts it with exactly the given keyword
    // list.
    auto rgot = Sync(repo().UpsertRelation(Ctx{}, name, List{name}, ""));
    ASSERT_TRUE(rgot) << name << ": " << rgot.error().message();
    EXPECT_EQ(rgot->Keywords, List{name});
  }
  auto found = Sync(repo().FindConceptCandidates(Ctx{}, *pool_, "contract"));
  ASSERT_TRUE(found && *found);
  std::vector<std::tuple<std::string, float, std::string>> ranked;
  for (const auto& c : **found) ranked.emplace_back(c.Name, c.Score, c.MatchType);
  // Exact matching folds case and trims the term but not the stored name, so " Contract" matches
  // only as a substring at 0.7; the two exact hits tie and sort by name, "Contract" first.
  EXPECT_THAT(ranked, ElementsAre(std::tuple{"Contract", 1.0f, "exact"}, std::tuple{"contract", 1.0f, "exact"},
                                  std::tuple{" Contract", 0.7f, "fuzzy"}));
}

TEST(StarQuery, EightFormsNumberOnlyThePresentLists) {
  // The fixed head of every star query: the inner select drops blacklisted triples before any list
  // clause applies.
  const std::string base =
      R"(SELECT t.id, t.subject_id, t.relation_id, t.object_id, t.unit_id, t.doc_ref, t.confidence, t.tfidf,
       t.is_blacklisted, t.context, t.created_at,
       cs.name as subject_name, cr.name as relation_name, co.name as object_name,
       u.text as unit_text, d.title as document_title
FROM (
  SELECT *
  FROM triples
  WHERE is_blacklisted = false)";
  // Triples are ranked and cut to fifty inside the subquery, then joined to their names, unit text
  // and document title and ranked again for the outer order.
  const std::string tail = R"(
  ORDER BY tfidf DESC NULLS LAST, confidence DESC, created_at DESC
  LIMIT 50
) AS t
JOIN concepts cs ON t.subject_id = cs.id
JOIN relations cr ON t.relation_id = cr.id
JOIN concepts co ON t.object_id = co.id
JOIN units u ON t.unit_id = u.id
JOIN documents d ON u.document_id = d.id
ORDER BY t.tfidf DESC NULLS LAST, t.confidence DESC, t.created_at DESC)";
  const Uuid s1 = *uuid::Parse("00000000-0000-4000-8000-000000000001");
  const Uuid s2 = *uuid::Parse("00000000-0000-4000-8000-000000000002");
  const Uuid r1 = *uuid::Parse("00000000-0000-4000-8000-000000000003");
  const Uuid o1 = *uuid::Parse("00000000-0000-4000-8000-000000000004");
  // Candidates of the wrong kind carry no identifier for their list and add nothing.
  const std::vector<QueryCandidate> noConcepts = {RelationCandidate(r1)};
  const std::vector<QueryCandidate> noRelations = {ConceptCandidate(s1)};
  // Subject candidates mix kinds and repeat s2; only concept identifiers pass, in order and with
  // the repeat, giving {s2, s1, s2}.
  const std::vector<QueryCandidate> subjects = {ConceptCandidate(s2), RelationCandidate(r1), ConceptCandidate(s1),
                                                ConceptCandidate(s2)};
  const std::vector<QueryCandidate> relations = {ConceptCandidate(s1), RelationCandidate(r1)};
  const std::vector<QueryCandidate> objects = {ConceptCandidate(o1), RelationCandidate(r1)};
  const std::vector<Uuid> subjectIDs = {s2, s1, s2}, relationIDs = {r1}, objectIDs = {o1};

  struct Case {
    bool s, r, o;
    std::string clauses;
  };
  const Case cases[] = {
      {false, false, false, ""},
      {true, false, false, "\n    AND subject_id = ANY($1)"},
      {false, true, false, "\n    AND relation_id = ANY($1)"},
      {false, false, true, "\n    AND object_id = ANY($1)"},
      {true, true, false, "\n    AND subject_id = ANY($1)\n    AND relation_id = ANY($2)"},
      {true, false, true, "\n    AND subject_id = ANY($1)\n    AND object_id = ANY($2)"},
      {false, true, true, "\n    AND relation_id = ANY($1)\n    AND object_id = ANY($2)"},
      {true, true, true, "\n    AND subject_id = ANY($1)\n    AND relation_id = ANY($2)\n    AND object_id = ANY($3)"},
  };
  for (const Case& tc : cases) {
    // The fourth member of QueryStar, here three empty views, does not change the text or the
    // parameters.
    QueryStar star{tc.s ? subjects : noConcepts, tc.r ? relations : noRelations, tc.o ? objects : noConcepts,
                   std::vector<TripleView>(3)};
    std::vector<std::vector<Uuid>> lists;
    if (tc.s) lists.push_back(subjectIDs);
    if (tc.r) lists.push_back(relationIDs);
    if (tc.o) lists.push_back(objectIDs);

    // Clauses come in subject, relation, object order and are numbered from $1 over the lists
    // present only, so relations plus objects use $1 and $2.
    auto [sql, params] = BuildStarQuery(star);
    std::string want = base;
    want += tc.clauses;
    want += tail;
    EXPECT_EQ(sql.Text(), want);
    ASSERT_EQ(params.size(), lists.size()) << tc.clauses;
    for (std::size_t i = 0; i < lists.size(); ++i) {
      // Each parameter has the type the message names, uuid[], and the same encoding db::Params
      // gives that list.
      EXPECT_EQ(params.types()[i], 2951u) << "uuid[]";
      EXPECT_EQ(params.values()[i], db::Params().UuidArray(lists[i]).values()[0]) << tc.clauses << " $" << i + 1;
    }
    // The same form every time: at most eight texts for the connections to prepare.
    EXPECT_EQ(BuildStarQuery(star).first.Text().data(), sql.Text().data());
  }
}

class StarSearchTest : public RepositoryTest {
 protected:
  void SetUp() override {
    RepositoryTest::SetUp();
    // Stops here if the base SetUp failed fatally, so no helper runs on a half-built fixture.
    if (HasFatalFailure()) return;
    doc_ = NewDocument("Civil Code");
    unit_ = NewUnit(doc_, "The landlord requires a deposit.");
    // One document and one unit hold every triple; the maps give Make and the candidate helpers
    // their identifiers by name.
    for (const char* name : {"landlord", "tenant", "agent", "deposit", "rent"}) concepts_[name] = NewConcept(name).ID;
    for (const char* name : {"requires", "prohibits"}) relations_[name] = NewRelation(name).ID;
  }

  // Builds an unsaved triple on the shared unit from named concepts and a relation; at() throws on
  // an unknown name.
  Triple Make(const char* s, const char* r, const char* o, float confidence, float tfidf) {
    Triple t;
    t.SubjectID = concepts_.at(s);
    t.RelationID = relations_.at(r);
    t.ObjectID = concepts_.at(o);
    t.UnitID = unit_.ID;
    t.DocRef = "law 1 Art. 1";
    t.Confidence = confidence;
    t.TfIdf = tfidf;
    return t;
  }
  // InsertTriple stores the scores and blacklist flag as set, unlike CreateTriple, and fills in ID
  // and CreatedAt.
  Triple Insert(Triple t) {
    auto ok = Sync(repo().InsertTriple(Ctx{}, t));
    if (!ok) throw std::runtime_error(ok.error().message());
    return t;
  }

  Document doc_;
  Unit unit_;
  std::map<std::string, Uuid> concepts_, relations_;
};

TEST_F(StarSearchTest, FindsRanksAndFiltersTriples) {
  Triple t1 = Make("landlord", "requires", "deposit", 0.9f, 0.5f);
  t1.Context = "clause 1";
  t1 = Insert(t1);
  EXPECT_FALSE(t1.ID.IsNil());
  EXPECT_NE(t1.CreatedAt, Time{});
  // t2 has the higher tfidf, so it ranks above t1 despite its lower confidence.
  Triple t2 = Insert(Make("landlord", "requires", "rent", 0.5f, 0.9f));
  // CreateTriple sends neither score nor blacklist flag: the column defaults decide.
  Triple t3 = Make("tenant", "prohibits", "deposit", 0.8f, 0.7f);
  t3.IsBlacklisted = true;
  ASSERT_TRUE(Sync(repo().CreateTriple(Ctx{}, t3)));
  // banned would top every ranking at 1.0 and 1.0, but it is stored blacklisted and never
  // returned.
  Triple banned = Make("landlord", "requires", "deposit", 1.0f, 1.0f);
  banned.IsBlacklisted = true;
  Insert(banned);
  Triple t5 = Insert(Make("agent", "prohibits", "rent", 0.7f, 0.3f));
  std::this_thread::sleep_for(2ms);  // distinct creation times
  Triple t6 = Insert(Make("agent", "prohibits", "rent", 0.7f, 0.3f));
  // t5, t6 and t7 tie on tfidf 0.3; t7 wins on confidence 0.8, and t6 beats t5 by being newer.
  Triple t7 = Insert(Make("agent", "prohibits", "rent", 0.8f, 0.3f));
  ASSERT_LT(t5.CreatedAt, t6.CreatedAt);

  auto c = [&](const char* name) { return ConceptCandidate(concepts_.at(name)); };
  auto r = [&](const char* name) { return RelationCandidate(relations_.at(name)); };
  // Every non-blacklisted triple in rank order: tfidf 0.9, 0.5, three at 0.3, then t3 at its
  // default 0.
  const std::vector<Uuid> everything = {t2.ID, t1.ID, t7.ID, t6.ID, t5.ID, t3.ID};
  struct Case {
    const char* what;
    QueryStar star;
    std::optional<std::vector<Uuid>> want;
  };
  // tenant with requires matches nothing and gives nullopt; lists holding only wrong-kind
  // candidates add no clause and so match everything, just as an empty star does.
  const Case cases[] = {
      {"subject", {{c("landlord")}, {}, {}, std::nullopt}, std::vector{t2.ID, t1.ID}},
      {"relation: tfidf, then confidence, then newest",
       {{}, {r("prohibits")}, {}, std::nullopt},
       std::vector{t7.ID, t6.ID, t5.ID, t3.ID}},
      {"object", {{}, {}, {c("deposit")}, std::nullopt}, std::vector{t1.ID, t3.ID}},
      {"subjects and object",
       {{c("landlord"), c("tenant")}, {}, {c("deposit")}, std::nullopt},
       std::vector{t1.ID, t3.ID}},
      {"all three, duplicates",
       {{c("agent"), c("agent")}, {r("prohibits")}, {c("rent")}, std::nullopt},
       std::vector{t7.ID, t6.ID, t5.ID}},
      {"no match", {{c("tenant")}, {r("requires")}, {}, std::nullopt}, std::nullopt},
      {"wrong kinds only",
       {{r("requires")}, {c("landlord")}, {r("prohibits")}, std::vector<TripleView>(2)},
       everything},
      {"empty", {}, everything},
  };
  for (const Case& tc : cases) {
    auto got = Sync(repo().FindTriplesByStar(Ctx{}, *pool_, tc.star));
    ASSERT_TRUE(got) << tc.what << ": " << got.error().message();
    ASSERT_EQ(got->has_value(), tc.want.has_value()) << tc.what;
    if (!tc.want) continue;
    std::vector<Uuid> ids;
    for (const auto& v : **got) ids.push_back(v.ID);
    EXPECT_EQ(ids, *tc.want) << tc.what;
  }

  auto views = Sync(repo().FindTriplesByStar(Ctx{}, *pool_, QueryStar{}));
  ASSERT_TRUE(views && *views && (*views)->size() == everything.size());
  // Index 1 is t1 and index 5 is t3 in the order above.
  const TripleView& v1 = (**views)[1];
  const TripleView& v3 = (**views)[5];
  EXPECT_EQ(std::tie(v1.ID, v1.SubjectID, v1.RelationID, v1.ObjectID, v1.UnitID, v1.DocRef, v1.Confidence, v1.TfIdf,
                     v1.IsBlacklisted, v1.Context, v1.CreatedAt),
            std::tie(t1.ID, t1.SubjectID, t1.RelationID, t1.ObjectID, t1.UnitID, t1.DocRef, t1.Confidence, t1.TfIdf,
                     t1.IsBlacklisted, t1.Context, t1.CreatedAt));
  EXPECT_EQ(std::tie(v1.SubjectName, v1.RelationName, v1.ObjectName, v1.UnitText, v1.DocumentTitle),
            std::tuple("landlord", "requires", "deposit", "The landlord requires a deposit.", "Civil Code"));
  EXPECT_EQ(v3.ID, t3.ID);
  EXPECT_EQ(v3.CreatedAt, t3.CreatedAt);
  EXPECT_EQ(v3.Confidence, 0.8f);
  // t3 went through CreateTriple, so its tfidf is the column default 0 and its blacklist flag
  // false, while its confidence 0.8 and creation time match what was sent and filled in.
  EXPECT_EQ(v3.TfIdf, 0.0f);
  EXPECT_FALSE(v3.IsBlacklisted);
  EXPECT_EQ(v3.Context, std::nullopt);
  EXPECT_EQ(v3.SubjectName, "tenant");
}

TEST_F(StarSearchTest, ReturnsTheBestFifty) {
  // Fifty-five landlord-requires-landlord triples with tfidf 1 to 55, written straight through
  // SQL.
  Column(
      "INSERT INTO triples (subject_id, relation_id, object_id, unit_id, doc_ref, confidence, tfidf) "
      "SELECT $1, $2, $1, $3, 'r', 0.5, i FROM generate_series(1, 55) AS i",
      {concepts_.at("landlord").ToString(), relations_.at("requires").ToString(), unit_.ID.ToString()});
  auto got = Sync(
      repo().FindTriplesByStar(Ctx{}, *pool_, QueryStar{{ConceptCandidate(concepts_.at("landlord"))}, {}, {}, {}}));
  ASSERT_TRUE(got && *got);
  std::vector<float> scores;
  for (const auto& v : **got) scores.push_back(v.TfIdf);
  std::vector<float> want;
  // Only the fifty best come back, tfidf 55 down to 6; the five lowest are cut.
  for (int i = 55; i > 5; --i) want.push_back(static_cast<float>(i));
  EXPECT_EQ(scores, want);
}

// Each call reports the record's identifier and whether it inserted the row.
struct Call {
  Uuid id;
  bool inserted = false;
};

// Adapters that give every call one result type so all can share a RunParallel batch; upserts
// report no insert flag, so inserted stays false for them.
Task<Result<Call>> UpsertConceptCall(Repository& repo, std::string name, List synonyms) {
  auto r = co_await repo.UpsertConcept(Ctx{}, name, std::move(synonyms), "entity");
  if (!r) co_return Fail(r.error());
  co_return Call{r->ID};
}
Task<Result<Call>> UpsertRelationCall(Repository& repo, std::string name, List keywords) {
  auto r = co_await repo.UpsertRelation(Ctx{}, name, std::move(keywords), "legal_rule");
  if (!r) co_return Fail(r.error());
  co_return Call{r->ID};
}
Task<Result<Call>> GetOrCreateConceptCall(Repository& repo, std::string name) {
  auto r = co_await repo.GetOrCreateConcept(Ctx{}, name, "entity");
  if (!r) co_return Fail(r.error());
  co_return Call{r->record.ID, r->inserted};
}
Task<Result<Call>> GetOrCreateRelationCall(Repository& repo, std::string name) {
  auto r = co_await repo.GetOrCreateRelation(Ctx{}, name, "legal_rule");
  if (!r) co_return Fail(r.error());
  co_return Call{r->record.ID, r->inserted};
}

class ConcurrencyTest : public RepositoryTest {
 protected:
  // Opens all ten connections first, so the calls meet in the database at once.
  void Warm() {
    std::vector<Task<Result<db::Rows>>> tasks;
    // Each query holds its connection for 20 ms, so the batch cannot finish on one connection
    // alone.
    for (int i = 0; i < db::kMaxConns; ++i) tasks.push_back(pool_->Query(Ctx{}, "SELECT pg_sleep(0.02)", db::Params()));
    for (const auto& r : RunParallel(ioc_, std::move(tasks), 2)) ASSERT_TRUE(r) << r.error().message();
  }
  static constexpr int kRounds = 5;
  static constexpr int kCalls = 20;
};

TEST_F(ConcurrencyTest, ParallelMergesIntoOneRecordLoseNothing) {
  Warm();
  for (int round = 0; round < kRounds; ++round) {
    const std::string name = fmt::format("shared {}", round);
    // A new name each round keeps the rounds from seeing each other's entries.
    const Uuid conceptID = NewConcept(name, List{"base"}).ID;
    const Uuid relationID = NewRelation(name, List{"base"}).ID;
    std::vector<Task<Result<Call>>> tasks;
    // Every call adds its own entry and the shared "common"; the merged list must hold base,
    // common once and all twenty own entries, so no update may be lost to another.
    List want = {"base", "common"};
    for (int i = 0; i < kCalls; ++i) {
      const std::string own = fmt::format("own {}", i);
      want.push_back(own);
      tasks.push_back(UpsertConceptCall(repo(), name, List{own, "common"}));
      tasks.push_back(UpsertRelationCall(repo(), name, List{"common", own}));
    }
    for (const auto& r : RunParallel(ioc_, std::move(tasks), 2)) {
      ASSERT_TRUE(r) << r.error().message();
      // Every upsert resolves to the existing row of its kind, never to a new one.
      EXPECT_TRUE(r->id == conceptID || r->id == relationID);
    }
    for (const TextList& stored : {StoredConcept(name).Synonyms, StoredRelation(name).Keywords}) {
      ASSERT_TRUE(stored);
      EXPECT_THAT(*stored, UnorderedElementsAreArray(want)) << name;
      // Merging only appends, so the first stored entry stays first.
      EXPECT_EQ(stored->front(), "base") << name;
    }
  }
}

TEST_F(ConcurrencyTest, ParallelCreatesOfOneNewNameMakeOneRow) {
  Warm();
  for (int round = 0; round < kRounds; ++round) {
    const std::string name = fmt::format("fresh {}", round);
    std::vector<Task<Result<Call>>> tasks;
    List want;
    // Four calls per i in fixed order, concept get-or-create, concept upsert, relation
    // get-or-create, relation upsert, so a result index with i % 4 below 2 belongs to a concept
    // call.
    for (int i = 0; i < kCalls / 2; ++i) {
      const std::string own = fmt::format("own {}", i);
      want.push_back(own);
      tasks.push_back(GetOrCreateConceptCall(repo(), name));
      tasks.push_back(UpsertConceptCall(repo(), name, List{own}));
      tasks.push_back(GetOrCreateRelationCall(repo(), name));
      tasks.push_back(UpsertRelationCall(repo(), name, List{own}));
    }
    auto results = RunParallel(ioc_, std::move(tasks), 2);

    // Racing inserts of one new name must leave exactly one row in each table.
    ASSERT_EQ(One("SELECT count(*) FROM concepts WHERE name = $1", {name}), "1") << name;
    ASSERT_EQ(One("SELECT count(*) FROM relations WHERE name = $1", {name}), "1") << name;
    Concept stored = StoredConcept(name);
    Relation relation = StoredRelation(name);
    int conceptInserts = 0, relationInserts = 0;
    for (std::size_t i = 0; i < results.size(); ++i) {
      ASSERT_TRUE(results[i]) << name << ": " << results[i].error().message();
      bool isConcept = i % 4 < 2;
      EXPECT_EQ(results[i]->id, isConcept ? stored.ID : relation.ID) << name << " call " << i;
      (isConcept ? conceptInserts : relationInserts) += results[i]->inserted;
    }
    // At most one get-or-create reports the insert; upsert calls never report one, so the count is
    // zero when an upsert inserted the row.
    EXPECT_LE(conceptInserts, 1) << name;
    EXPECT_LE(relationInserts, 1) << name;
    ASSERT_TRUE(stored.Synonyms && relation.Keywords) << name;
    // Whichever call inserted the row, each upsert's own entry ends up in the list exactly once.
    EXPECT_THAT(*stored.Synonyms, UnorderedElementsAreArray(want)) << name;
    EXPECT_THAT(*relation.Keywords, UnorderedElementsAreArray(want)) << name;
  }
}

}  // namespace
}  // namespace lexgraph::graph::repository
