/*
 * Turns a search body into a SearchQuestion, or into the client-error message naming the first bad
 * field. Known keys are read in body order through json::KeyEquals. A value of the wrong kind ends
 * decoding at once. Presence, word-count, range and year-order checks run only after the whole
 * object is read, so a type error anywhere beats them, and the text checks come before the limit
 * and year checks.
 */
#include "internal/search/search_request.hpp"

#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "internal/platform/json/reader.hpp"
#include "internal/platform/text/ascii.hpp"
#include "internal/platform/text/text.hpp"

namespace lexgraph::search {
namespace {

constexpr std::int64_t kMaxLimit = 50;
constexpr std::string_view kBadIDs = "document_ids must be an array of UUIDs";

// Runs of ASCII letters and digits, case folded, stand in for the words the analysis finds.
// Every other byte splits, so a word is never undercounted: a joiner the analysis splits
// on (a dash, a slash, a Unicode punctuation mark) splits here too.
bool moreWordsThan(std::string_view text, std::size_t limit) {
  std::unordered_set<std::string> seen;
  std::string word;
  // take moves the finished word into seen and reports whether the limit is passed, so the scan
  // stops as soon as it is. With limit 4, "one two three four five" returns true at the final
  // take, when "five" makes five.
  const auto take = [&] {
    if (!word.empty()) seen.insert(std::exchange(word, {}));
    return seen.size() > limit;
  };
  for (char c : text) {
    // Bytes of multi-byte UTF-8 characters fall outside these ranges and split, so "café" yields
    // the word "caf".
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      word.push_back(text::ToLowerAscii(c));
    } else if (take()) {
      return true;
    }
  }
  return take();
}

}  // namespace

std::variant<graph::search::SearchQuestion, std::string> DecodeSearchRequest(std::string_view body,
                                                                             std::size_t maxWords) {
  rapidjson::Document doc;
  // A body that does not parse, or whose first value is neither an object nor null, gets one
  // message; a null body goes on and fails as a missing text.
  if (!json::ParseFirstValue(body, doc) || !(doc.IsObject() || doc.IsNull())) return std::string("Invalid JSON");
  graph::search::SearchQuestion q;
  std::optional<std::string> text;
  std::optional<std::int64_t> limit;
  std::optional<bool> debug;
  std::optional<std::vector<uuid::Uuid>> documentIDs;
  if (doc.IsObject()) {
    for (const auto& m : doc.GetObject()) {
      const std::string_view key(m.name.GetString(), m.name.GetStringLength());
      const auto& v = m.value;
      if (json::KeyEquals(key, "text")) {
        if (!json::ReadOptString(v, text)) return std::string("text must be a string");
      } else if (json::KeyEquals(key, "limit")) {
        if (!json::ReadOptInt64(v, limit)) return std::string("limit must be an integer from 1 to 50");
      } else if (json::KeyEquals(key, "document_type")) {
        if (!json::ReadOptString(v, q.Filters.DocumentType)) return std::string("document_type must be a string");
      } else if (json::KeyEquals(key, "document_ids")) {
        // null leaves every document; a list holds UUID strings only.
        documentIDs.reset();
        if (v.IsNull()) continue;
        if (!v.IsArray()) return std::string(kBadIDs);
        std::vector<uuid::Uuid> ids;
        for (const auto& item : v.GetArray()) {
          // A non-string item is refused through the same nullopt path as a string that is not a
          // UUID.
          auto parsed = item.IsString() ? uuid::Parse({item.GetString(), item.GetStringLength()}) : std::nullopt;
          if (!parsed) return std::string(kBadIDs);
          ids.push_back(*parsed);
        }
        documentIDs = std::move(ids);
      } else if (json::KeyEquals(key, "year_from")) {
        if (!json::ReadOptInt64(v, q.Filters.YearFrom)) return std::string("year_from must be an integer");
      } else if (json::KeyEquals(key, "year_to")) {
        if (!json::ReadOptInt64(v, q.Filters.YearTo)) return std::string("year_to must be an integer");
      } else if (json::KeyEquals(key, "debug")) {
        if (!json::ReadOptBool(v, debug)) return std::string("debug must be a boolean");
      }
    }
  }
  if (!text || text::TrimSpace(*text).empty()) return std::string("text is required");
  if (moreWordsThan(*text, maxWords)) return fmt::format("text has more than {} distinct words", maxWords);
  // Checked after the loop so that a type error in a later field is reported first; a null limit
  // leaves no value and takes the default.
  if (limit && (*limit < 1 || *limit > kMaxLimit)) return std::string("limit must be an integer from 1 to 50");
  if (q.Filters.YearFrom && q.Filters.YearTo && *q.Filters.YearFrom > *q.Filters.YearTo) {
    return std::string("year_from must not be after year_to");
  }
  q.Text = std::move(*text);
  q.Filters.DocumentIDs = std::move(documentIDs);
  // Default 10; the range check above keeps the value from 1 to 50 before the cast.
  q.Limit = static_cast<std::size_t>(limit.value_or(10));
  q.Debug = debug.value_or(false);
  return q;
}

}  // namespace lexgraph::search
