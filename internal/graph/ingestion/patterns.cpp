#include "internal/graph/ingestion/patterns.hpp"

#include <re2/re2.h>
#include <re2/set.h>

#include <memory>

#include "internal/platform/text/text.hpp"

namespace lexgraph::graph::ingestion {

namespace {

struct CompiledPattern {
  std::size_t number;
  const PatternList* list;
  std::unique_ptr<RE2> re;  // null when the pattern does not compile
};

// Compiled once for the process; RE2 objects are safe to share between threads.
// Most units match few patterns or none: one pass of a set over the text tells which
// patterns match anywhere in it, and only those are run for their captures.
struct CompiledTable {
  std::vector<CompiledPattern> patterns;
  std::unique_ptr<RE2::Set> set;
  std::vector<std::size_t> setMember;  // set index to pattern index
  std::vector<bool> outsideSet;        // patterns to try whatever the set says
};

const CompiledTable& compiledPatterns() {
  static const CompiledTable compiled = [] {
    RE2::Options options;
    options.set_log_errors(false);
    CompiledTable t;
    t.patterns.reserve(patternCount);
    t.set = std::make_unique<RE2::Set>(options, RE2::UNANCHORED);
    std::size_t number = 0;
    for (const PatternList& list : patternTable) {
      for (std::string_view pattern : list.patterns) {
        const re2::StringPiece piece(pattern.data(), pattern.size());
        auto re = std::make_unique<RE2>(piece, options);
        if (!re->ok()) re.reset();
        const bool inSet = re && t.set->Add(piece, nullptr) >= 0;
        if (inSet) t.setMember.push_back(t.patterns.size());
        t.outsideSet.push_back(!inSet);
        t.patterns.push_back({++number, &list, std::move(re)});
      }
    }
    if (!t.set->Compile()) {
      t.set.reset();
      t.outsideSet.assign(t.patterns.size(), true);
    }
    return t;
  }();
  return compiled;
}

// Which patterns can match somewhere in the text: all of them when the set cannot tell.
std::vector<bool> patternsToTry(const CompiledTable& table, const re2::StringPiece& input) {
  std::vector<bool> tryIt = table.outsideSet;
  if (!table.set) return tryIt;
  std::vector<int> hits;
  RE2::Set::ErrorInfo error{};
  if (!table.set->Match(input, &hits, &error) && error.kind != RE2::Set::kNoError) {
    tryIt.assign(tryIt.size(), true);
    return tryIt;
  }
  for (int hit : hits) tryIt[table.setMember[static_cast<std::size_t>(hit)]] = true;
  return tryIt;
}

}  // namespace

void compilePatterns() { (void)compiledPatterns(); }

namespace {

std::string_view view(const re2::StringPiece& piece) {
  return piece.data() == nullptr ? std::string_view{} : std::string_view(piece.data(), piece.size());
}

}  // namespace

std::vector<PatternMatch> matchPatterns(std::string_view lowerText, std::string_view title) {
  std::vector<PatternMatch> matches;
  const std::string lowerTitle = text::ToLower(title);
  const std::string_view titleSubject = text::TrimSpace(lowerTitle);
  const re2::StringPiece input(lowerText.data(), lowerText.size());
  const CompiledTable& table = compiledPatterns();
  const std::vector<bool> tryIt = patternsToTry(table, input);

  for (std::size_t i = 0; i < table.patterns.size(); ++i) {
    const CompiledPattern& compiled = table.patterns[i];
    if (!compiled.re || !tryIt[i]) continue;
    if (compiled.list->subjectIsTitle && titleSubject.empty()) continue;
    const RE2& re = *compiled.re;
    const int groups = compiled.list->subjectIsTitle ? 1 : 2;
    if (re.NumberOfCapturingGroups() < groups) continue;

    std::array<re2::StringPiece, 3> sub;
    std::size_t pos = 0;
    while (pos <= lowerText.size() && re.Match(input, pos, lowerText.size(), RE2::UNANCHORED, sub.data(), groups + 1)) {
      const auto begin = static_cast<std::size_t>(sub[0].data() - lowerText.data());
      const std::size_t end = begin + sub[0].size();
      if (end > begin) {
        pos = end;
      } else {
        // An empty match would be found again at the same place; step over one character.
        pos = end + 1;
        while (pos < lowerText.size() && (static_cast<unsigned char>(lowerText[pos]) & 0xC0) == 0x80) ++pos;
      }

      std::string_view subject;
      std::string_view object;
      if (compiled.list->subjectIsTitle) {
        subject = titleSubject;
        object = text::TrimSpace(view(sub[1]));
      } else {
        subject = text::TrimSpace(view(sub[1]));
        object = text::TrimSpace(view(sub[2]));
      }
      if (subject.empty() || object.empty()) continue;
      matches.push_back(
          {compiled.number, std::string(compiled.list->relation), std::string(subject), std::string(object)});
    }
  }
  return matches;
}

}  // namespace lexgraph::graph::ingestion
