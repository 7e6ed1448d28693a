/*
 * Compares the exact JSON text written for three results. One has neither answers nor debug data,
 * one has debug data without stars or candidates, and one has an answer, a candidate and a star.
 * Timings are inserted in measurement order but expected in name order. The expected strings also
 * pin which keys the writer omits and which characters it escapes.
 */
#include <gtest/gtest.h>

#include <string>

#include "internal/graph/query_engine/engine.hpp"
#include "internal/platform/json/writer.hpp"

namespace lexgraph::graph::query_engine {
namespace {

std::string toJson(const QueryResult& r) {
  json::Writer w;
  WriteJson(w, r);
  // Finish ends the text with a newline, which every expected string includes.
  return w.Finish();
}

QueryDebug debugWithTimings(std::string query) {
  QueryDebug d;
  d.Query = std::move(query);
  // Inserted in measurement order; written sorted.
  std::int64_t ms = 1;
  for (const char* name :
       {"term_extraction", "candidate_search", "star_building", "triple_matching", "ranking", "total"}) {
    // Values run 1 to 6 in insertion order, so the expected text shows which name kept which
    // value.
    d.Timings[name] = ms++;
  }
  return d;
}

TEST(QueryResultJson, Forms) {
  QueryResult plain;

  QueryResult noTerms;
  noTerms.Debug = debugWithTimings("What is <it>?");

  QueryResult answered;
  answered.Answers = std::vector<Answer>{{"Act 5 1", "u1", "snip", 1.5f, std::nullopt}};
  answered.Debug = debugWithTimings("q");
  repository::QueryCandidate rel{"relation", std::nullopt, std::nullopt, "bans", 0.7f, "fuzzy"};
  answered.Debug->Candidates = std::vector<repository::QueryCandidate>{rel};
  repository::QueryStar star;
  star.RelationCandidates.push_back(rel);
  answered.Debug->Stars = std::vector<repository::QueryStar>{star};

  const std::string timings =
      R"("timings":{"candidate_search":2,"ranking":5,"star_building":3,"term_extraction":1,"total":6,)"
      R"("triple_matching":4})";
  // The candidate's absent IDs produce no keys, and 0.7f is written as 0.7.
  const std::string candidate = R"({"type":"relation","name":"bans","score":0.7,"match_type":"fuzzy"})";

  struct Case {
    const char* name;
    const QueryResult& in;
    std::string want;
  };
  const Case cases[] = {
      {"no debug key when not asked", plain, "{\"answers\":null}\n"},
      {"no terms", noTerms,
       R"({"answers":null,"debug":{"stars":null,"candidates":null,)" + timings +
           R"(,"query":"What is \u003cit\u003e?"}})" + "\n"},
      {"answers and stars", answered,
       R"({"answers":[{"doc_ref":"Act 5 1","unit_id":"u1","snippet":"snip","score":1.5}],"debug":{"stars":[)"
       R"({"subject_candidates":[],"relation_candidates":[)" +
           candidate + R"(],"object_candidates":[],"matching_triples":null}],"candidates":[)" + candidate + "]," +
           timings + R"(,"query":"q"}})" + "\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toJson(c.in), c.want) << c.name;
  }
}

}  // namespace
}  // namespace lexgraph::graph::query_engine
