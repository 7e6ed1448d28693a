#include "internal/graph/query_engine/terms.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lexgraph::graph::query_engine {
namespace {

TEST(ExtractQueryTerms, SingleWordsThenPairs) {
  struct Case {
    std::string question;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"What is the penalty for driving without a licence?",
       {"penalty", "driving", "without", "licence", "driving without"}},
      {"fine fine", {"fine", "fine", "fine fine"}},
      {"art.5", {"art.5"}},
      {"u.s.", {"u.s"}},
      {"... fine", {"fine"}},  // the ellipsis trims to nothing, so it also breaks no pair
      {"...", {}},
      {"?!fine,;: money.", {"fine", "money", "fine money"}},
      // Quotation marks are not trimmed, so a quoted stop word is an ordinary word.
      {"\"the\" fine", {"\"the\"", "fine", "\"the\" fine"}},
      {"(fine)", {"(fine)"}},
      {"\xC3\xA7"
       "a va",
       {"\xC3\xA7"
        "a"}},  // "ça" is three bytes; "va" is two
      {"WHAT penalty", {"penalty"}},
      {"Licence", {"licence"}},
      {"fine of money", {"fine", "money"}},
      {"fine with money", {"fine", "money"}},
      {"licence, fee", {"licence", "fee", "licence fee"}},
      {"", {}},
      {"  is a to be  ", {}},
      {"what should the", {}},
      // No-break space and U+3000 split words like a plain space.
      {"penalty\xC2\xA0"
       "fee\xE3\x80\x80"
       "amount",
       {"penalty", "fee", "amount", "penalty fee", "fee amount"}},
      {"\xC3\x84RGER \xC3\x9C"
       "BER",
       {"\xC3\xA4rger",
        "\xC3\xBC"
        "ber",
        "\xC3\xA4rger \xC3\xBC"
        "ber"}},
  };
  for (const auto& c : cases) EXPECT_EQ(extractQueryTerms(c.question), c.want) << c.question;
}

TEST(DistinctQueryTerms, FirstAppearancesInOrder) {
  // Long words too: a view of a moved short string would dangle where a long one would not.
  const std::string longWord = "employmentrelationship";
  EXPECT_EQ(distinctQueryTerms("fine fine Fine penalty fine"),
            (std::vector<std::string>{"fine", "penalty", "fine fine", "fine penalty", "penalty fine"}));
  EXPECT_EQ(distinctQueryTerms(longWord + " tax " + longWord + " tax"),
            (std::vector<std::string>{longWord, "tax", longWord + " tax", "tax " + longWord}));
  EXPECT_TRUE(distinctQueryTerms("the is a").empty());
}

TEST(ExtractQueryTerms, EveryStopWordIsDroppedInAnyCase) {
  for (auto w : kStopWords) {
    std::string upper(w);
    for (auto& ch : upper) ch = static_cast<char>(ch - 'a' + 'A');
    EXPECT_TRUE(extractQueryTerms(w).empty()) << w;
    EXPECT_TRUE(extractQueryTerms(upper + "?").empty()) << upper;
  }
  EXPECT_FALSE(isStopWord("without"));
  EXPECT_FALSE(isStopWord("What"));
}

}  // namespace
}  // namespace lexgraph::graph::query_engine
