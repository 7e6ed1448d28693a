/*
 * Checks the exact JSON text each WriteJson overload produces, comparing whole strings so that key
 * order, omitted keys and escaping are all pinned. Records are filled with fixed identifiers and
 * two fixed times, serialised through the Json helper, and compared against literals that end in
 * the newline Finish appends. Each test sets optional fields in steps and serialises the same
 * record again, so one test shows both the absent and the present form. The fixture pins the local
 * zone to UTC for every test.
 */
#include "internal/graph/repository/records_json.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "tests/support/env.hpp"

namespace lexgraph::graph::repository {
namespace {

using namespace std::chrono;

// Dereferences the parse result without a check, so only well-formed identifier text may be
// passed.
Uuid Id(const char* text) { return *uuid::Parse(text); }

// The 250 ms part is expected as .25 with its trailing zero dropped, and kUpdated, at midnight, is
// expected with no fraction at all.
const Time kCreated = Time{sys_days{2024y / March / 7}} + 9h + 41min + 5s + 250ms;
const Time kUpdated = Time{sys_days{2024y / March / 8}};
constexpr const char* kCreatedText = "2024-03-07T09:41:05.25Z";
constexpr const char* kUpdatedText = "2024-03-08T00:00:00Z";

// Uses a fresh writer per call. Its Finish output ends in a newline, which every expected text
// includes.
template <typename Record>
std::string Json(const Record& r) {
  json::Writer w;
  WriteJson(w, r);
  return w.Finish();
}

// Timestamps are written in the local zone: pin it to UTC for the expected texts.
class RecordsJson : public ::testing::Test {
 private:
  // Held for each test's lifetime, so every Json call in the test formats times in UTC.
  testing::ZoneScope zone_{"UTC"};
};

TEST_F(RecordsJson, DocumentOmitsAbsentNumberYearAuthority) {
  Document d;
  d.ID = Id("00112233-4455-6677-8899-aabbccddeeff");
  d.Title = "Data <Act>";
  d.Type = "law";
  d.Status = "active";
  d.CreatedAt = kCreated;
  d.UpdatedAt = kUpdated;
  EXPECT_EQ(Json(d), std::string(R"({"id":"00112233-4455-6677-8899-aabbccddeeff",)"
                                 R"("title":"Data \u003cAct\u003e","type":"law","status":"active",)"
                                 R"("created_at":")") +
                         kCreatedText + R"(","updated_at":")" + kUpdatedText + "\"}\n");

  // Setting all three optionals puts their keys between type and status, in field order.
  d.Number = "12/2024";
  d.Year = 2024;
  d.Authority = "Parliament";
  EXPECT_EQ(Json(d), std::string(R"({"id":"00112233-4455-6677-8899-aabbccddeeff",)"
                                 R"("title":"Data \u003cAct\u003e","type":"law","number":"12/2024",)"
                                 R"("year":2024,"authority":"Parliament","status":"active",)"
                                 R"("created_at":")") +
                         kCreatedText + R"(","updated_at":")" + kUpdatedText + "\"}\n");
}

TEST_F(RecordsJson, UnitOmitsAbsentCodeAndParent) {
  Unit u;
  u.ID = Id("10000000-0000-0000-0000-000000000001");
  u.DocumentID = Id("20000000-0000-0000-0000-000000000002");
  u.Level = "article";
  u.Text = "Text";
  // A negative order index checks that the integer is written signed.
  u.OrderIndex = -3;
  u.CreatedAt = kCreated;
  EXPECT_EQ(Json(u), std::string(R"({"id":"10000000-0000-0000-0000-000000000001",)"
                                 R"("document_id":"20000000-0000-0000-0000-000000000002",)"
                                 R"("level":"article","text":"Text","order_index":-3,"created_at":")") +
                         kCreatedText + "\"}\n");

  // code lands between level and text, and parent_id lands after text. The trailing hex letter in
  // the parent id checks for lower-case output.
  u.Code = "art1";
  u.ParentID = Id("30000000-0000-0000-0000-00000000000a");
  EXPECT_EQ(Json(u), std::string(R"({"id":"10000000-0000-0000-0000-000000000001",)"
                                 R"("document_id":"20000000-0000-0000-0000-000000000002",)"
                                 R"("level":"article","code":"art1","text":"Text",)"
                                 R"("parent_id":"30000000-0000-0000-0000-00000000000a",)"
                                 R"("order_index":-3,"created_at":")") +
                         kCreatedText + "\"}\n");
}

TEST_F(RecordsJson, ConceptListsAreNullWhenNeverFilled) {
  Concept c;
  c.ID = Id("a0000000-0000-0000-0000-0000000000ff");
  c.Name = "Employer";
  c.Type = "entity";
  c.CreatedAt = kCreated;
  const std::string tail = std::string(R"("concept_type":"entity","created_at":")") + kCreatedText + "\"}\n";
  const std::string head = R"({"id":"a0000000-0000-0000-0000-0000000000ff","name":"Employer",)";

  // Lists never filled print null, while description, being absent, prints no key at all.
  EXPECT_EQ(Json(c), head + R"("synonyms":null,"keywords":null,)" + tail);

  // emplace makes empty lists, which must print [] rather than null.
  c.Synonyms.emplace();
  c.Keywords.emplace();
  EXPECT_EQ(Json(c), head + R"("synonyms":[],"keywords":[],)" + tail);

  c.Description = "one who employs";
  c.Synonyms = {{"boss", "firm"}};
  EXPECT_EQ(Json(c), head + R"("description":"one who employs","synonyms":["boss","firm"],"keywords":[],)" + tail);
}

TEST_F(RecordsJson, Relation) {
  Relation r;
  r.ID = Id("b0000000-0000-0000-0000-000000000001");
  r.Name = "requires";
  r.RelationType = "legal_rule";
  r.CreatedAt = kCreated;
  const std::string head = R"({"id":"b0000000-0000-0000-0000-000000000001","name":"requires",)";
  const std::string tail = std::string(R"("relation_type":"legal_rule","created_at":")") + kCreatedText + "\"}\n";
  EXPECT_EQ(Json(r), head + R"("keywords":null,)" + tail);
  r.Description = "d";
  // The double braces build the optional holding a one-element vector.
  r.Keywords = {{"must"}};
  EXPECT_EQ(Json(r), head + R"("description":"d","keywords":["must"],)" + tail);
}

TripleView SampleView() {
  TripleView t;
  t.ID = Id("c0000000-0000-0000-0000-000000000001");
  t.SubjectID = Id("c0000000-0000-0000-0000-000000000002");
  t.RelationID = Id("c0000000-0000-0000-0000-000000000003");
  t.ObjectID = Id("c0000000-0000-0000-0000-000000000004");
  t.UnitID = Id("c0000000-0000-0000-0000-000000000005");
  t.DocRef = "law 12 2024 art1";
  // The expected text writes 0.8f as 0.8 and 0.5f as 0.5, so floats must come out in short form,
  // not as their full decimal expansion.
  t.Confidence = 0.8f;
  t.TfIdf = 0.5f;
  t.CreatedAt = kCreated;
  t.SubjectName = "employer";
  t.RelationName = "requires";
  t.ObjectName = "contract";
  t.UnitText = "The employer requires a contract.";
  t.DocumentTitle = "Labour & Co";
  return t;
}

constexpr const char* kTripleHead =
    R"({"id":"c0000000-0000-0000-0000-000000000001","subject_id":"c0000000-0000-0000-0000-000000000002",)"
    R"("relation_id":"c0000000-0000-0000-0000-000000000003","object_id":"c0000000-0000-0000-0000-000000000004",)"
    R"("unit_id":"c0000000-0000-0000-0000-000000000005","doc_ref":"law 12 2024 art1",)"
    R"("confidence":0.8,"tfidf":0.5,"is_blacklisted":false,)";
constexpr const char* kViewTail =
    R"("subject_name":"employer","relation_name":"requires","object_name":"contract",)"
    R"("unit_text":"The employer requires a contract.","document_title":"Labour \u0026 Co"})";

TEST_F(RecordsJson, TripleViewIsFlatWithJoinedTextsLast) {
  TripleView t = SampleView();
  const std::string created = std::string(R"("created_at":")") + kCreatedText + "\",";
  // Without context, the triple keys go straight from is_blacklisted to created_at, and the joined
  // names follow.
  EXPECT_EQ(Json(t), kTripleHead + created + kViewTail + "\n");

  t.Context = "ctx";
  EXPECT_EQ(Json(t), kTripleHead + std::string(R"("context":"ctx",)") + created + kViewTail + "\n");

  // The bare triple stops at created_at.
  const Triple& bare = t;
  // Binding t as a Triple selects the Triple overload by static type, so the same object
  // serialises without the joined texts.
  EXPECT_EQ(Json(bare), kTripleHead + std::string(R"("context":"ctx","created_at":")") + kCreatedText + "\"}\n");
}

QueryCandidate ConceptCandidate(const char* type) {
  QueryCandidate c;
  c.Type = type;
  c.ConceptID = Id("d0000000-0000-0000-0000-000000000001");
  c.Name = "Employer";
  c.Score = 0.9f;
  c.MatchType = "synonym";
  return c;
}

constexpr const char* kSubjectJson =
    R"({"type":"subject","concept_id":"d0000000-0000-0000-0000-000000000001","name":"Employer",)"
    R"("score":0.9,"match_type":"synonym"})";
// The score 1.0f is expected as 1, with no fraction.
constexpr const char* kRelationJson =
    R"({"type":"relation","relation_id":"e0000000-0000-0000-0000-000000000001","name":"requires",)"
    R"("score":1,"match_type":"exact"})";

QueryCandidate RelationCandidate() {
  QueryCandidate c;
  c.Type = "relation";
  c.RelationID = Id("e0000000-0000-0000-0000-000000000001");
  c.Name = "requires";
  c.Score = 1.0f;
  c.MatchType = "exact";
  return c;
}

TEST_F(RecordsJson, CandidateCarriesOnlyItsOwnId) {
  // A concept candidate writes only concept_id and a relation candidate only relation_id, because
  // the other optional is unset.
  EXPECT_EQ(Json(ConceptCandidate("subject")), std::string(kSubjectJson) + "\n");
  EXPECT_EQ(Json(RelationCandidate()), std::string(kRelationJson) + "\n");
}

TEST_F(RecordsJson, StarListsAreArraysAndTriplesNullUntilFound) {
  QueryStar s;
  // A default star keeps all three candidate keys as empty arrays and matching_triples as null.
  EXPECT_EQ(Json(s), R"({"subject_candidates":[],"relation_candidates":[],"object_candidates":[],)"
                     R"("matching_triples":null})"
                     "\n");

  s.SubjectCandidates = {ConceptCandidate("subject")};
  // The same candidate added twice is written twice; nothing removes duplicates.
  s.RelationCandidates = {RelationCandidate(), RelationCandidate()};
  // An emplaced but empty list prints [] instead of null.
  s.MatchingTriples.emplace();
  EXPECT_EQ(Json(s), std::string(R"({"subject_candidates":[)") + kSubjectJson + R"(],"relation_candidates":[)" +
                         kRelationJson + "," + kRelationJson + R"(],"object_candidates":[],"matching_triples":[]})" +
                         "\n");

  s.MatchingTriples->push_back(SampleView());
  const std::string text = Json(s);
  const std::string created = std::string(R"("created_at":")") + kCreatedText + "\",";
  // Only the tail is compared, because the head repeats candidate text already checked above.
  EXPECT_THAT(text,
              ::testing::EndsWith(R"("matching_triples":[)" + std::string(kTripleHead) + created + kViewTail + "]}\n"));
}

}  // namespace
}  // namespace lexgraph::graph::repository
