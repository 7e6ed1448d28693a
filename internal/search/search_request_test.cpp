// The search body's rules: what a client error answers, and what a valid body gives.
#include <gtest/gtest.h>

#include <string>

#include "internal/search/search_request.hpp"

namespace lexgraph::search {
namespace {

// A small word limit, so that five words are enough to pass it.
constexpr std::size_t kMaxWords = 4;

TEST(DecodeSearchRequest, RefusesBadInputNamingTheField) {
  // Each body is paired with its exact message. Anything other than an object or null answers
  // Invalid JSON. Null, an empty object, a null text and a text of whitespace only all answer text
  // is required; the whitespace case includes escaped non-ASCII spaces. In the joiner case,
  // GPL-3.0/MIT with an en dash before BSD splits into gpl, 3, 0, mit and bsd, which is five words
  // against a limit of four. The final case has an out-of-range limit, yet it answers with the
  // word error, since the word check runs first.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "Invalid JSON"},
      {"{", "Invalid JSON"},
      {"[1]", "Invalid JSON"},
      {"\"text\"", "Invalid JSON"},
      {"null", "text is required"},
      {"{}", "text is required"},
      {R"({"text": null})", "text is required"},
      {R"({"text": ""})", "text is required"},
      {R"({"text": " \t\n\u00a0\u3000"})", "text is required"},
      {R"({"text": 5})", "text must be a string"},
      {R"({"text": "q", "limit": 0})", "limit must be an integer from 1 to 50"},
      {R"({"text": "q", "limit": 51})", "limit must be an integer from 1 to 50"},
      {R"({"text": "q", "limit": 2.5})", "limit must be an integer from 1 to 50"},
      {R"({"text": "q", "limit": "10"})", "limit must be an integer from 1 to 50"},
      {R"({"text": "q", "document_type": 1})", "document_type must be a string"},
      {R"({"text": "q", "document_ids": "7d1c5a7e-9f3b-4c2a-8e61-0b4d2f9a1c35"})",
       "document_ids must be an array of UUIDs"},
      {R"({"text": "q", "document_ids": ["not-a-uuid"]})", "document_ids must be an array of UUIDs"},
      {R"({"text": "q", "document_ids": [null]})", "document_ids must be an array of UUIDs"},
      {R"({"text": "q", "document_ids": [7]})", "document_ids must be an array of UUIDs"},
      {R"({"text": "q", "year_from": "2000"})", "year_from must be an integer"},
      {R"({"text": "q", "year_to": 1.5})", "year_to must be an integer"},
      {R"({"text": "q", "year_from": 2001, "year_to": 2000})", "year_from must not be after year_to"},
      {R"({"text": "q", "debug": "yes"})", "debug must be a boolean"},
      {R"({"text": "one two three four five"})", "text has more than 4 distinct words"},
      // Joiners split, whatever they are.
      {R"({"text": "GPL-3.0/MIT\u2013BSD"})", "text has more than 4 distinct words"},
      {R"({"limit": 0, "text": "one two three four five"})", "text has more than 4 distinct words"},
  };
  for (const auto& [body, message] : cases) {
    auto got = DecodeSearchRequest(body, kMaxWords);
    // Asserted so that std::get below cannot throw on a decoded question.
    ASSERT_TRUE(std::holds_alternative<std::string>(got)) << body;
    EXPECT_EQ(std::get<std::string>(got), message) << body;
  }
}

TEST(DecodeSearchRequest, RepeatsAndCaseCountOnce) {
  // Seven words fold to four distinct ones: fee, tax, duty and levy. That is at the limit, not
  // over it, so the body is accepted.
  auto got = DecodeSearchRequest(R"({"text": "Fee fee FEE, tax: tax; duty? levy!"})", kMaxWords);
  // The streamed std::get would throw on success, but gtest evaluates the message only when the
  // expectation fails.
  EXPECT_TRUE(std::holds_alternative<graph::search::SearchQuestion>(got)) << std::get<std::string>(got);
}

TEST(DecodeSearchRequest, ReadsEveryField) {
  // The keys come in mixed case, an unknown key and text after the object are ignored, and a
  // year_from equal to year_to passes the order check.
  auto got = DecodeSearchRequest(
      R"({"TEXT": "Who appoints the leader?", "Limit": 50, "document_type": "law",
          "document_ids": ["7D1C5A7E-9F3B-4C2A-8E61-0B4D2F9A1C35"], "year_from": 1990, "year_to": 1990,
          "debug": true, "unknown": [1, 2]} trailing text)",
      kMaxWords);
  ASSERT_TRUE(std::holds_alternative<graph::search::SearchQuestion>(got)) << std::get<std::string>(got);
  const auto& q = std::get<graph::search::SearchQuestion>(got);
  EXPECT_EQ(q.Text, "Who appoints the leader?");
  EXPECT_EQ(q.Limit, 50u);
  EXPECT_EQ(q.Filters.DocumentType, "law");
  ASSERT_TRUE(q.Filters.DocumentIDs);
  ASSERT_EQ(q.Filters.DocumentIDs->size(), 1u);
  // A UUID sent in upper case comes back in lower case from ToString.
  EXPECT_EQ((*q.Filters.DocumentIDs)[0].ToString(), "7d1c5a7e-9f3b-4c2a-8e61-0b4d2f9a1c35");
  EXPECT_EQ(q.Filters.YearFrom, 1990);
  EXPECT_EQ(q.Filters.YearTo, 1990);
  EXPECT_TRUE(q.Debug);

  // Nulls leave the defaults: limit 10, no document filter, no document type and debug false. The
  // text is kept untrimmed, its spaces included.
  got = DecodeSearchRequest(R"({"text": " q ", "limit": null, "document_ids": null, "debug": null})", kMaxWords);
  ASSERT_TRUE(std::holds_alternative<graph::search::SearchQuestion>(got));
  const auto& d = std::get<graph::search::SearchQuestion>(got);
  EXPECT_EQ(d.Text, " q ");
  EXPECT_EQ(d.Limit, 10u);
  EXPECT_FALSE(d.Filters.DocumentIDs) << "null: every document";
  EXPECT_FALSE(d.Filters.DocumentType);
  EXPECT_FALSE(d.Debug);

  // An empty list differs from null: it is present and empty, so the filter admits no document.
  got = DecodeSearchRequest(R"({"text": "q", "document_ids": []})", kMaxWords);
  ASSERT_TRUE(std::holds_alternative<graph::search::SearchQuestion>(got));
  const auto& none = std::get<graph::search::SearchQuestion>(got).Filters.DocumentIDs;
  EXPECT_TRUE(none && none->empty()) << "[]: no document";
}

}  // namespace
}  // namespace lexgraph::search
