/*
 * Checks DecodeQueryRequest against a table of bodies, each pairing whether the body decodes with
 * the text and debug values expected when it does.
 */
#include "internal/query/query_request.hpp"

#include <gtest/gtest.h>

#include <string>

namespace lexgraph::query {
namespace {

TEST(DecodeQueryRequest, Table) {
  struct Case {
    std::string body;
    bool ok;
    std::string text;
    std::optional<bool> debug;
  };
  // Keys match in any letter case and the last occurrence wins. A null debug clears the value, but
  // a null text keeps the earlier text. Unknown keys, text after the first value and an invalid
  // UTF-8 byte are all accepted.
  const Case cases[] = {
      {R"({"text": "fine for parking", "debug": true})", true, "fine for parking", true},
      {R"({"Text": "a", "DEBUG": false})", true, "a", false},
      {R"({"text": "a", "debug": null})", true, "a", std::nullopt},
      {R"({"debug": true, "debug": null})", true, "", std::nullopt},
      {R"({"text": "first", "TEXT": "second"})", true, "second", std::nullopt},
      {R"({"text": "kept", "text": null})", true, "kept", std::nullopt},
      {R"({"text": "a", "other": [1, {"x": 2}], "query": 5})", true, "a", std::nullopt},
      {R"({"text": "a"} trailing garbage {)", true, "a", std::nullopt},
      {"{\"text\": \"bad\xff\"}", true, "bad\xEF\xBF\xBD", std::nullopt},
      {"null", true, "", std::nullopt},
      {"{}", true, "", std::nullopt},
      {"", false, "", std::nullopt},
      {"   ", false, "", std::nullopt},
      {R"({"text": "a")", false, "", std::nullopt},
      {R"({"text": 5})", false, "", std::nullopt},
      {R"({"text": "a", "debug": "yes"})", false, "", std::nullopt},
      {R"({"text": "a", "debug": 1})", false, "", std::nullopt},
      {R"(["text", "a"])", false, "", std::nullopt},
      {"5", false, "", std::nullopt},
      {R"("text")", false, "", std::nullopt},
      {"true", false, "", std::nullopt},
  };
  for (const auto& c : cases) {
    // A fresh request for each case, so no value read from an earlier body carries over.
    QueryRequest req;
    EXPECT_EQ(DecodeQueryRequest(c.body, req), c.ok) << c.body;
    // A refused body's fields are not compared, since decoding can stop after filling some of
    // them.
    if (!c.ok) continue;
    EXPECT_EQ(req.Text, c.text) << c.body;
    EXPECT_EQ(req.Debug, c.debug) << c.body;
  }
}

}  // namespace
}  // namespace lexgraph::query
