#pragma once
// The fixed table of English patterns that finds subject-relation-object statements in
// lower-cased unit text.
#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lexgraph::graph::ingestion {

inline constexpr std::string_view prohibitsRelation = "prohibits";
inline constexpr std::string_view requiresRelation = "requires";
inline constexpr std::string_view penalizesRelation = "penalizes";
inline constexpr std::string_view appliesToRelation = "applies_to";

// One capture group each: the prohibited thing.
inline constexpr std::array<std::string_view, 5> prohibitionPatterns{
    R"re(([a-zA-Z\s]+) is prohibited)re", R"re(([a-zA-Z\s]+) is forbidden)re", R"re(([a-zA-Z\s]+) is banned)re",
    R"re(([a-zA-Z\s]+) shall not be)re",  R"re(no ([a-zA-Z\s]+) shall)re",
};

inline constexpr std::array<std::string_view, 3> requirementPatterns{
    R"re(([a-zA-Z\s]+) requires ([a-zA-Z\s]+))re",
    R"re(([a-zA-Z\s]+) must ([a-zA-Z\s]+))re",
    R"re(([a-zA-Z\s]+) shall ([a-zA-Z\s]+))re",
};

inline constexpr std::array<std::string_view, 3> penaltyPatterns{
    R"re(fine of ([0-9,.\s]+(?:vnd|dong|dollars?)) for ([a-zA-Z\s]+))re",
    R"re(penalty of ([0-9,.\s]+(?:vnd|dong|dollars?)) for ([a-zA-Z\s]+))re",
    R"re(([a-zA-Z\s]+) (?:shall be )?punished by ([a-zA-Z\s0-9,.-]+))re",
};

inline constexpr std::array<std::string_view, 3> applicationPatterns{
    R"re(([a-zA-Z\s]+) applies to ([a-zA-Z\s]+))re",
    R"re(([a-zA-Z\s]+) covers ([a-zA-Z\s]+))re",
    R"re(this ([a-zA-Z\s]+) applies to ([a-zA-Z\s]+))re",
};

struct PatternList {
  std::string_view relation;
  std::span<const std::string_view> patterns;
  // The pattern captures only the object; the document title stands as subject.
  bool subjectIsTitle = false;
};

// Run in this order; patterns are numbered from 1 across the lists.
inline constexpr std::array<PatternList, 4> patternTable{{
    {prohibitsRelation, prohibitionPatterns, true},
    {requiresRelation, requirementPatterns, false},
    {penalizesRelation, penaltyPatterns, false},
    {appliesToRelation, applicationPatterns, false},
}};

inline constexpr std::size_t patternCount =
    prohibitionPatterns.size() + requirementPatterns.size() + penaltyPatterns.size() + applicationPatterns.size();

// Compiles the table now (it is compiled once per process) instead of on the first ingest.
void compilePatterns();

struct PatternMatch {
  std::size_t pattern = 0;  // 1..patternCount
  std::string relation;
  std::string subject;
  std::string object;

  friend bool operator==(const PatternMatch&, const PatternMatch&) = default;
};

// Every usable match of the table over `lowerText`, grouped by pattern in table order and
// in text order within a pattern. Subject and object are trimmed of white space and never
// empty. `title` is the document's title as stored; it is lower-cased here.
std::vector<PatternMatch> matchPatterns(std::string_view lowerText, std::string_view title);

}  // namespace lexgraph::graph::ingestion
