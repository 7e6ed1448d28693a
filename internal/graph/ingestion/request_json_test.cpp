/*
 * Checks DecodeIngestRequest and the IngestResponse writer against literal JSON. One table decides
 * only whether each body is accepted. Another reads one full body into every field. A third uses a
 * check function per case for a null body and repeated keys, and the last fixes the response's key
 * order and escaping. Every decode starts from a fresh default IngestRequest, so nothing left by
 * an earlier case can explain a result.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "internal/graph/ingestion/service.hpp"
#include "internal/platform/json/writer.hpp"

namespace lexgraph::graph::ingestion {
namespace {

// The top level must be an object or null, and only the first JSON value is read, so trailing text
// is ignored. Integer fields reject text, fractions, exponents (even 1e3, which is a whole number)
// and values outside the signed 64-bit range; -9223372036854775808 is the smallest value that
// still fits. tfidf takes an integer but rejects 1e39, beyond float range. Unknown keys are
// skipped whatever kind of value they hold.
TEST(DecodeIngestRequest, AcceptsOrRejectsBodies) {
  struct Case {
    std::string_view name;
    std::string_view body;
    bool ok;
  };
  const Case cases[] = {
      {"empty body", "", false},
      {"only white space", "  \n", false},
      {"malformed", R"({"document": )", false},
      {"null", "null", true},
      {"empty object", "{}", true},
      {"top-level array", "[]", false},
      {"top-level number", "5", false},
      {"top-level string", R"("x")", false},
      {"trailing text after the first value", R"({"document": {"title": "a"}} trailing {)", true},
      {"year as text", R"({"document": {"year": "2020"}})", false},
      {"year with a fraction", R"({"document": {"year": 1.5}})", false},
      {"year with an exponent", R"({"document": {"year": 1e3}})", false},
      {"year beyond 64 bits", R"({"document": {"year": 9223372036854775808}})", false},
      {"year at the 64-bit limit", R"({"document": {"year": -9223372036854775808}})", true},
      {"document as text", R"({"document": "x"})", false},
      {"document as list", R"({"document": []})", false},
      {"title as number", R"({"document": {"title": 1}})", false},
      {"units as object", R"({"units": {"level": "a"}})", false},
      {"unit that is a number", R"({"units": [5]})", false},
      {"order_index as fraction", R"({"units": [{"order_index": 2.0}]})", false},
      {"synonyms as text", R"({"concepts": [{"name": "a", "synonyms": "b"}]})", false},
      {"synonym that is a number", R"({"concepts": [{"name": "a", "synonyms": [1]}]})", false},
      {"keywords as object", R"({"relations": [{"keywords": {}}]})", false},
      {"triples as text", R"({"triples": "none"})", false},
      {"tfidf beyond the float range", R"({"triples": [{"tfidf": 1e39}]})", false},
      {"tfidf as text", R"({"triples": [{"tfidf": "0.5"}]})", false},
      {"tfidf as integer", R"({"triples": [{"tfidf": 1}]})", true},
      {"wrong kind under an unknown key", R"({"extra": [1, {"x": null}], "document": {"extra": true}})", true},
  };
  for (const Case& c : cases) {
    IngestRequest req;
    // The case name is streamed into the failure message, so a failure says which body caused it.
    EXPECT_EQ(DecodeIngestRequest(c.body, req), c.ok) << c.name;
  }
}

// Keys are matched without regard to case, as "Document", "TITLE" and "UNITS" show. A null inside
// an array is kept as an empty element rather than dropped, both for a unit and for a synonym.
TEST(DecodeIngestRequest, ReadsEveryField) {
  const std::string_view body = R"({
    "Document": {"TITLE": "Labour Code", "Type": "law", "number": "45", "year": 2019, "authority": "Assembly"},
    "UNITS": [
      {"level": "article", "code": "1", "text": "Café", "parent_code": null, "order_index": 3},
      null,
      {"level": "clause", "code": "", "text": "b", "parent_code": "1", "order_index": -1}
    ],
    "concepts": [{"name": "employer", "synonyms": ["boss", null], "type": "actor"}, {"name": "wage"}],
    "relations": [{"name": "pays", "keywords": [], "type": null}],
    "triples": [{"subject": "employer", "relation": "pays", "object": "wage", "unit_code": "1",
                 "doc_ref": "law 45", "tfidf": 0.25, "context": "ctx"}, {"subject": "x", "tfidf": 1}]
  })";
  IngestRequest req;
  ASSERT_TRUE(DecodeIngestRequest(body, req));

  EXPECT_EQ(req.Document.Title, "Labour Code");
  EXPECT_EQ(req.Document.Type, "law");
  EXPECT_EQ(req.Document.Number, "45");
  EXPECT_EQ(req.Document.Year, 2019);
  EXPECT_EQ(req.Document.Authority, "Assembly");

  ASSERT_EQ(req.Units.size(), 3u);
  EXPECT_EQ(req.Units[0].Level, "article");
  EXPECT_EQ(req.Units[0].Code, "1");
  EXPECT_EQ(req.Units[0].Text, "Café");
  EXPECT_EQ(req.Units[0].ParentCode, std::nullopt);
  EXPECT_EQ(req.Units[0].OrderIndex, 3);
  // A null element is a unit with every field empty.
  EXPECT_EQ(req.Units[1].Level, "");
  // Code is optional, so the null unit leaves it absent, while the plain Level string becomes "".
  EXPECT_EQ(req.Units[1].Code, std::nullopt);
  EXPECT_EQ(req.Units[1].OrderIndex, 0);
  // An explicit empty code stays a present empty string, unlike the absent code of the null unit.
  EXPECT_EQ(req.Units[2].Code, "");
  EXPECT_EQ(req.Units[2].ParentCode, "1");
  EXPECT_EQ(req.Units[2].OrderIndex, -1);

  ASSERT_TRUE(req.Concepts);
  ASSERT_EQ(req.Concepts->size(), 2u);
  // The null synonym becomes an empty string, so the list keeps its length of two.
  EXPECT_EQ((*req.Concepts)[0].Synonyms, (std::vector<std::string>{"boss", ""}));
  EXPECT_EQ((*req.Concepts)[0].Type, "actor");
  // A concept given only a name leaves its optional lists and type absent, not empty.
  EXPECT_EQ((*req.Concepts)[1].Synonyms, std::nullopt);
  EXPECT_EQ((*req.Concepts)[1].Type, std::nullopt);

  ASSERT_TRUE(req.Relations);
  ASSERT_EQ(req.Relations->size(), 1u);
  // An empty JSON list gives a present, empty vector, while a null type stays absent.
  EXPECT_EQ((*req.Relations)[0].Keywords, std::vector<std::string>{});
  EXPECT_EQ((*req.Relations)[0].Type, std::nullopt);

  ASSERT_TRUE(req.Triples);
  ASSERT_EQ(req.Triples->size(), 2u);
  const TripleRequest& t = (*req.Triples)[0];
  EXPECT_EQ(t.Subject, "employer");
  EXPECT_EQ(t.Relation, "pays");
  EXPECT_EQ(t.Object, "wage");
  EXPECT_EQ(t.UnitCode, "1");
  EXPECT_EQ(t.DocRef, "law 45");
  // 0.25 is exactly representable as a float, so exact equality holds.
  EXPECT_EQ(t.TfIdf, 0.25f);
  EXPECT_EQ(t.Context, "ctx");
  // The integer tfidf 1 is read as 1.0f, and a triple without a context leaves it absent.
  EXPECT_EQ((*req.Triples)[1].TfIdf, 1.0f);
  EXPECT_EQ((*req.Triples)[1].Context, std::nullopt);
}

// Every body here must decode; the function pointer then checks only the effect that case is
// about. Null acts differently by field kind: it leaves a plain string as it was, resets an
// optional to nullopt, removes an optional list, and empties the plain Units vector.
TEST(DecodeIngestRequest, NullAndRepeatedKeys) {
  struct Case {
    std::string_view name;
    std::string_view body;
    void (*check)(const IngestRequest&);
  };
  const Case cases[] = {
      {"null body leaves everything empty", "null",
       [](const IngestRequest& r) {
         EXPECT_EQ(r.Document.Title, "");
         EXPECT_TRUE(r.Units.empty());
         // A null body sets none of the optional lists.
         EXPECT_FALSE(r.Concepts || r.Relations || r.Triples);
       }},
      {"a later key overwrites an earlier one in another case", R"({"document": {"title": "a", "Title": "b"}})",
       [](const IngestRequest& r) { EXPECT_EQ(r.Document.Title, "b"); }},
      {"null for a plain field keeps the earlier value", R"({"document": {"title": "a", "title": null}})",
       [](const IngestRequest& r) { EXPECT_EQ(r.Document.Title, "a"); }},
      {"null for an optional field clears it", R"({"document": {"year": 1, "year": null}})",
       [](const IngestRequest& r) { EXPECT_EQ(r.Document.Year, std::nullopt); }},
      {"a repeated document fills in the same record",
       R"({"document": {"title": "a", "type": "law"}, "document": {"type": "decree"}})",
       [](const IngestRequest& r) {
         // The second "document" object updates only the keys it carries, so the title from the
         // first survives.
         EXPECT_EQ(r.Document.Title, "a");
         EXPECT_EQ(r.Document.Type, "decree");
       }},
      {"a later units list replaces the earlier one", R"({"units": [{}, {}], "units": [{"level": "x"}]})",
       [](const IngestRequest& r) {
         ASSERT_EQ(r.Units.size(), 1u);
         EXPECT_EQ(r.Units[0].Level, "x");
       }},
      {"null units empty the list", R"({"units": [{}], "units": null})",
       [](const IngestRequest& r) { EXPECT_TRUE(r.Units.empty()); }},
      {"null triples are absent, an empty list is present", R"({"triples": [{}], "triples": null, "concepts": []})",
       [](const IngestRequest& r) {
         // The later null removes the triple list entirely, while an explicit [] for concepts
         // yields a present, empty list.
         EXPECT_FALSE(r.Triples);
         ASSERT_TRUE(r.Concepts);
         EXPECT_TRUE(r.Concepts->empty());
       }},
      {"invalid UTF-8 in text becomes U+FFFD", "{\"document\": {\"title\": \"a\xff\"}}",
       [](const IngestRequest& r) { EXPECT_EQ(r.Document.Title, "a\xEF\xBF\xBD"); }},
  };
  for (const Case& c : cases) {
    // The check functions have no name to report, so the trace attaches the case name to any
    // failure inside them.
    SCOPED_TRACE(c.name);
    IngestRequest req;
    ASSERT_TRUE(DecodeIngestRequest(c.body, req));
    c.check(req);
  }
}

TEST(IngestResponseJson, KeysInFieldOrder) {
  IngestResponse r;
  r.DocumentID = *uuid::Parse("0f8fad5b-d9cb-469f-a165-70867728950e");
  r.UnitsCreated = 3;
  r.TriplesCreated = 2;
  r.ConceptsCreated = 1;
  r.RelationsCreated = 0;
  r.ProcessingSummary = "Successfully ingested document 'A & <B>' with 3 units";
  json::Writer w;
  WriteJson(w, r);
  EXPECT_EQ(w.Finish(),
            R"({"document_id":"0f8fad5b-d9cb-469f-a165-70867728950e","units_created":3,"triples_created":2,)"
            R"("concepts_created":1,"relations_created":0,)"
            R"("processing_summary":"Successfully ingested document 'A \u0026 \u003cB\u003e' with 3 units"})"
            "\n");
}

}  // namespace
}  // namespace lexgraph::graph::ingestion
