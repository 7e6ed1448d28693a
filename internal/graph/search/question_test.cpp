/*
 * Checks AsksForMany on sample questions, including "list" appearing after the first word and
 * "whichever", which must not count as "which".
 */
#include "internal/graph/search/question.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

namespace lexgraph::graph::search {
namespace {

TEST(AsksForMany, Questions) {
  const std::pair<std::string_view, bool> cases[] = {
      {"Which licences give no warranty?", true},
      {"Under which licence may I sell copies?", true},
      {"LIST the licences that allow sublicensing", true},
      {"Who appoints the Project Leader?", false},
      {"Is there a list of rights?", false},
      {"whichever comes first", false},
  };
  // Each failure prints the question, so the failing case shows in the output.
  for (const auto& [q, want] : cases) EXPECT_EQ(AsksForMany(q), want) << q;
}

}  // namespace
}  // namespace lexgraph::graph::search
