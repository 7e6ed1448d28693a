/*
 * Checks which stars buildQueryStars makes for different mixes of candidates, comparing only the
 * candidate names in each star. A Shape holds the three name lists and can print itself, so a
 * failed comparison shows the stars involved. found() builds the input with concepts scored above
 * relations.
 */
#include "internal/graph/query_engine/stars.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lexgraph::graph::query_engine {
namespace {

using Names = std::vector<std::string>;

struct Shape {
  Names subjects;
  Names relations;
  Names objects;
  friend bool operator==(const Shape&, const Shape&) = default;
  // Lets gtest print a Shape when EXPECT_EQ fails.
  friend std::ostream& operator<<(std::ostream& os, const Shape& s) {
    auto put = [&os](const Names& n) {
      os << "[";
      for (const auto& x : n) os << x << " ";
      os << "]";
    };
    put(s.subjects);
    put(s.relations);
    put(s.objects);
    return os;
  }
};

// Keeps list order, so the test also checks the order each star keeps.
Names names(const std::vector<QueryCandidate>& list) {
  Names out;
  for (const auto& c : list) out.push_back(c.Name);
  return out;
}

// What the candidate search delivers: every concept once as subject and once as object,
// relations after them, in score order.
std::vector<QueryCandidate> found(int concepts, int relations) {
  std::vector<QueryCandidate> out;
  for (int i = 1; i <= concepts; ++i) {
    const std::string name = "c" + std::to_string(i);
    out.push_back({"subject", uuid::Uuid{}, std::nullopt, name, 1.0f, "exact"});
    out.push_back({"object", uuid::Uuid{}, std::nullopt, name, 1.0f, "exact"});
  }
  for (int i = 1; i <= relations; ++i) {
    out.push_back({"relation", std::nullopt, uuid::Uuid{}, "r" + std::to_string(i), 0.5f, "exact"});
  }
  return out;
}

TEST(BuildQueryStars, OutcomesByWhatWasFound) {
  const Names c5 = {"c1", "c2", "c3", "c4", "c5"};
  const Names c3 = {"c1", "c2", "c3"};
  const Names r5 = {"r1", "r2", "r3", "r4", "r5"};
  const Names r2 = {"r1", "r2"};
  struct Case {
    const char* name;
    std::vector<QueryCandidate> candidates;
    std::vector<Shape> want;
  };
  // With six concepts only c1 to c5 are kept, and the narrowed stars cut to three, or two for
  // relations. Without relations there is neither a full star nor a relation star, leaving the
  // subject and object stars. Relations alone give only the two-relation star.
  const std::vector<Case> cases = {
      {"concepts and relations",
       found(6, 3),
       {{c5, {"r1", "r2", "r3"}, c5}, {c5, r2, c5}, {c3, {"r1", "r2", "r3"}, c5}, {c5, {"r1", "r2", "r3"}, c3}}},
      {"seven relations with concepts",
       found(4, 7),
       {{{"c1", "c2", "c3", "c4"}, r5, {"c1", "c2", "c3", "c4"}},
        {{"c1", "c2", "c3", "c4"}, r2, {"c1", "c2", "c3", "c4"}},
        {c3, r5, {"c1", "c2", "c3", "c4"}},
        {{"c1", "c2", "c3", "c4"}, r5, c3}}},
      {"concepts only", found(5, 0), {{c3, {}, c5}, {c5, {}, c3}}},
      {"one concept: shortening never pads", found(1, 0), {{{"c1"}, {}, {"c1"}}, {{"c1"}, {}, {"c1"}}}},
      {"relations only", found(0, 1), {{{}, {"r1"}, {}}}},
      {"seven relations only", found(0, 7), {{{}, r2, {}}}},
  };
  for (const auto& c : cases) {
    const auto stars = buildQueryStars(c.candidates);
    ASSERT_TRUE(stars.has_value()) << c.name;
    std::vector<Shape> got;
    for (const auto& s : *stars) {
      got.push_back({names(s.SubjectCandidates), names(s.RelationCandidates), names(s.ObjectCandidates)});
      // Stars are built without matching triples.
      EXPECT_FALSE(s.MatchingTriples.has_value()) << c.name;
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(BuildQueryStars, UnknownTypesAreSkipped) {
  // 'Subject' differs in case and the other type is empty, so neither matches a known type.
  const std::vector<QueryCandidate> onlyUnknown = {
      {"Subject", uuid::Uuid{}, std::nullopt, "x", 1.0f, "exact"},
      {"", std::nullopt, uuid::Uuid{}, "y", 1.0f, "exact"},
  };
  EXPECT_FALSE(buildQueryStars(onlyUnknown).has_value());
  EXPECT_FALSE(buildQueryStars({}).has_value());

  // Five unknown candidates ahead of a relation must not use up the relation's places.
  std::vector<QueryCandidate> mixed(5, {"concept", uuid::Uuid{}, std::nullopt, "u", 1.0f, "exact"});
  mixed.push_back({"relation", std::nullopt, uuid::Uuid{}, "r1", 0.5f, "exact"});
  const auto stars = buildQueryStars(mixed);
  ASSERT_TRUE(stars.has_value());
  // Only the relation star, as no subject or object was kept.
  ASSERT_EQ(stars->size(), 1u);
  EXPECT_TRUE((*stars)[0].SubjectCandidates.empty());
  EXPECT_EQ(names((*stars)[0].RelationCandidates), Names{"r1"});
  EXPECT_TRUE((*stars)[0].ObjectCandidates.empty());
}

}  // namespace
}  // namespace lexgraph::graph::query_engine
