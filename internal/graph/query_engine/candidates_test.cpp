/*
 * Unit tests for the candidate key format and for merging: one candidate per key, the higher score
 * winning, best-first order with ties in first-seen key order, and nullopt for no input. Small
 * helpers build concept and relation candidates whose IDs differ only in their last byte.
 */
#include "internal/graph/query_engine/candidates.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lexgraph::graph::query_engine {
namespace {

// Only byte 15 is set, so n=1 and n=2 give distinct IDs and thus distinct keys.
uuid::Uuid id(std::uint8_t n) {
  uuid::Uuid u;
  u.bytes[15] = n;
  return u;
}

// Fields follow QueryCandidate's aggregate order: type, concept ID, relation ID, name, score,
// match type; a concept hit leaves the relation ID empty.
QueryCandidate conceptHit(std::string type, std::uint8_t n, std::string name, float score,
                          std::string match = "exact") {
  return {std::move(type), id(n), std::nullopt, std::move(name), score, std::move(match)};
}

// Relation hits always use the type "relation" and carry only a relation ID.
QueryCandidate relation(std::uint8_t n, std::string name, float score, std::string match = "exact") {
  return {"relation", std::nullopt, id(n), std::move(name), score, std::move(match)};
}

TEST(CandidateKey, TypeNameAndBothIdsWithNilForAbsent) {
  EXPECT_EQ(candidateKey(conceptHit("subject", 1, "fine", 1.0f)),
            "subject_fine_00000000-0000-0000-0000-000000000001_<nil>");
  EXPECT_EQ(candidateKey(conceptHit("object", 1, "fine", 1.0f)),
            "object_fine_00000000-0000-0000-0000-000000000001_<nil>");
  EXPECT_EQ(candidateKey(relation(0xab, "prohibits", 1.0f)),
            "relation_prohibits_<nil>_00000000-0000-0000-0000-0000000000ab");
  // An empty name yields two adjacent separators, and two absent IDs give two "<nil>" markers.
  EXPECT_EQ(candidateKey(QueryCandidate{"x", std::nullopt, std::nullopt, "", 0, ""}), "x__<nil>_<nil>");
}

// "type/name/id/score/match", the id shown by its last byte, so a table row reads as one line.
std::string describe(const QueryCandidate& c) {
  // The concept ID is shown when set, else the relation ID, else "-".
  const auto& anyId = c.ConceptID ? c.ConceptID : c.RelationID;
  const std::string idText = anyId ? std::to_string(anyId->bytes[15]) : "-";
  return c.Type + "/" + c.Name + "/" + idText + "/" + std::to_string(c.Score) + "/" + c.MatchType;
}

TEST(MergeCandidates, KeepsOnePerKeySortedByScore) {
  struct Case {
    const char* name;
    std::vector<QueryCandidate> in;
    std::vector<std::string> want;
  };
  // Inputs are listed in arrival order and expected outputs in sorted order. In the last case, x
  // starts at 0.3 and is raised to 0.5 after y and z appear, yet still sorts before z and w at 0.5
  // because its key came first.
  const std::vector<Case> cases = {
      {"higher score of a later term replaces",
       {conceptHit("subject", 1, "fine", 0.7f, "synonym"), conceptHit("object", 1, "fine", 0.7f, "synonym"),
        conceptHit("subject", 1, "fine", 1.0f, "exact"), conceptHit("object", 1, "fine", 1.0f, "exact")},
       {"subject/fine/1/1.000000/exact", "object/fine/1/1.000000/exact"}},
      {"lower score of a later term is ignored",
       {conceptHit("subject", 1, "fine", 1.0f, "exact"), conceptHit("subject", 1, "fine", 0.7f, "synonym")},
       {"subject/fine/1/1.000000/exact"}},
      {"equal score keeps the first",
       {conceptHit("subject", 1, "fine", 0.8f, "first"), conceptHit("subject", 1, "fine", 0.8f, "second")},
       {"subject/fine/1/0.800000/first"}},
      {"same name, other concept or a relation, stays apart",
       {conceptHit("subject", 1, "fine", 0.5f), conceptHit("subject", 2, "fine", 0.5f), relation(1, "fine", 0.5f)},
       {"subject/fine/1/0.500000/exact", "subject/fine/2/0.500000/exact", "relation/fine/1/0.500000/exact"}},
      // Ties come out in the order their keys were first seen, even when the tied candidate
      // was replaced after later keys had appeared.
      {"ties keep first-seen key order",
       {conceptHit("subject", 1, "x", 0.3f, "old"), relation(2, "y", 0.9f), conceptHit("subject", 3, "z", 0.5f),
        conceptHit("subject", 1, "x", 0.5f, "new"), relation(4, "w", 0.5f)},
       {"relation/y/2/0.900000/exact", "subject/x/1/0.500000/new", "subject/z/3/0.500000/exact",
        "relation/w/4/0.500000/exact"}},
  };
  for (const auto& c : cases) {
    auto got = mergeCandidates(c.in);
    ASSERT_TRUE(got.has_value()) << c.name;
    std::vector<std::string> described;
    for (const auto& g : *got) described.push_back(describe(g));
    EXPECT_EQ(described, c.want) << c.name;
  }
}

TEST(MergeCandidates, ManyTiesKeepFirstSeenOrder) {
  std::vector<QueryCandidate> all;
  // Forty equal 0.5 scores, with the type alternating by parity, then one 0.9 relation that must
  // move to the front.
  for (std::uint8_t n = 1; n <= 40; ++n) all.push_back(conceptHit(n % 2 == 0 ? "object" : "subject", n, "c", 0.5f));
  all.push_back(relation(99, "r", 0.9f));
  const auto got = mergeCandidates(all);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 41u);
  EXPECT_EQ((*got)[0].RelationID, id(99));
  // After the relation, index n must hold the concept with ID n, so the input order survived the
  // sort.
  for (std::uint8_t n = 1; n <= 40; ++n) EXPECT_EQ((*got)[n].ConceptID, id(n)) << int{n};
}

TEST(MergeCandidates, CarriesIdsAndAbsentWhenEmpty) {
  // Empty input gives nullopt, not an empty vector.
  EXPECT_FALSE(mergeCandidates({}).has_value());
  auto got = mergeCandidates({relation(7, "requires", 0.4f), conceptHit("object", 9, "permit", 0.6f)});
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 2u);
  // 0.6 beats 0.4, so the concept comes first although it arrived second; each result keeps only
  // its own kind of ID.
  EXPECT_EQ((*got)[0].ConceptID, id(9));
  EXPECT_FALSE((*got)[0].RelationID.has_value());
  EXPECT_EQ((*got)[1].RelationID, id(7));
  EXPECT_FALSE((*got)[1].ConceptID.has_value());
}

}  // namespace
}  // namespace lexgraph::graph::query_engine
