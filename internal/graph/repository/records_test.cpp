/*
 * Table-driven test of buildDocRef: each case builds a document titled Labour Code and a unit,
 * then expects either the joined reference or the title fallback.
 */
#include "internal/graph/repository/records.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lexgraph::graph::repository {
namespace {

TEST(BuildDocRef, JoinsTheSetPartsOrFallsBackToTheTitle) {
  const auto doc = [](std::string type, std::optional<std::string> number, std::optional<std::int64_t> year) {
    Document d;
    d.Title = "Labour Code";
    d.Type = std::move(type);
    d.Number = std::move(number);
    d.Year = year;
    d.Authority = "National Assembly";
    return d;
  };
  const auto unit = [](std::optional<std::string> code) {
    Unit u;
    u.Level = "article";
    u.Code = std::move(code);
    return u;
  };
  // Empty strings, a zero or negative year and absent parts are all skipped. Parts are not
  // trimmed, so " Law " keeps its spaces and leaves two spaces before No. 7. The authority never
  // enters the reference, and the largest int64 year prints in full.
  const struct {
    Document d;
    Unit u;
    std::string_view want;
  } cases[] = {
      {doc("decree", "12", 2021), unit("art-3"), "decree 12 2021 art-3"},
      {doc("law", std::nullopt, 2020), unit(std::nullopt), "law 2020"},
      {doc("law", "", 0), unit(""), "law"},
      {doc("", std::nullopt, std::nullopt), unit(std::nullopt), "Labour Code"},
      {doc("", std::nullopt, -5), unit(std::nullopt), "Labour Code"},
      {doc("", "12", std::nullopt), unit("art-3"), "12 art-3"},
      {doc("", std::nullopt, std::nullopt), unit("Art 1"), "Art 1"},
      {doc(" Law ", "No. 7", 9223372036854775807), unit(std::nullopt), " Law  No. 7 9223372036854775807"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(buildDocRef(c.d, c.u), c.want);
  }
}

}  // namespace
}  // namespace lexgraph::graph::repository
