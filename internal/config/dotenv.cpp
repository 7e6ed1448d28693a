/*
 * Parses dotenv text into an ordered list of name and value pairs and applies it to the process
 * environment. The text first has CRLF pairs collapsed to newlines. A Parser then walks it
 * statement by statement, handling quoting, comments and $NAME substitution against the values
 * defined earlier in the same text. LoadDotenv reads the file, parses it whole and only then sets
 * variables, so a malformed file changes nothing. Names already in the environment are left alone.
 */
#include "internal/config/dotenv.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include "internal/platform/text/ascii.hpp"

namespace lexgraph::config {
namespace {

using Vars = std::map<std::string, std::string, std::less<>>;

bool isBlank(char c) { return c == ' ' || c == '\t'; }

bool isSpace(char c) { return text::kAsciiSpace.find(c) != std::string_view::npos; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) || c == '_' || c == '.';
}

// Only upper-case names are references; "$lower" stays literal text.
bool isRefChar(char c) { return (c >= 'A' && c <= 'Z') || isDigit(c) || c == '_'; }

// Only a carriage return directly followed by a newline is dropped; a lone one stays in the text.
// Because this runs before parsing, the line numbers in errors count the collapsed lines.
std::string normalizeNewlines(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '\r' && i + 1 < in.size() && in[i + 1] == '\n') continue;
    out += in[i];
  }
  return out;
}

std::size_t lineEnd(std::string_view s, std::size_t from) {
  std::size_t eol = s.find('\n', from);
  return eol == std::string_view::npos ? s.size() : eol;
}

// A backslash always takes the next character with it, so "\\" does not hide the quote after it.
std::size_t findClosingQuote(std::string_view s, std::size_t from, char quote) {
  for (std::size_t i = from; i < s.size(); ++i) {
    if (s[i] == '\\') {
      // The skip applies to single quotes too, so in 'it\'s' the escaped quote does not close the
      // value and the backslash is kept.
      ++i;
    } else if (s[i] == quote) {
      return i;
    }
  }
  return std::string_view::npos;
}

// "\$" survives this step so that substitution can still see it as an escaped dollar.
std::string unescapeDoubleQuoted(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    char next = s[++i];
    switch (next) {
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case '$':
        // Kept as backslash-dollar for substitute to turn into a literal '$'. Thus "\\$A" first
        // becomes "\$A" here, and then "$A" with no lookup.
        out += "\\$";
        break;
      default:
        out += next;
        break;
    }
  }
  return out;
}

// References are resolved only against earlier definitions in the same file, never against the
// process environment; an unknown name becomes empty. Inserted values are not scanned again, so a
// value holding "$B" stays literal.
std::string substitute(std::string_view s, const Vars& vars) {
  auto lookup = [&](std::string_view name) -> std::string_view {
    auto it = vars.find(name);
    return it == vars.end() ? std::string_view{} : std::string_view(it->second);
  };
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '$') {
      out += '$';
      i += 2;
      continue;
    }
    if (s[i] != '$') {
      out += s[i++];
      continue;
    }
    bool braced = i + 1 < s.size() && s[i + 1] == '{';
    std::size_t start = i + (braced ? 2 : 1);
    std::size_t end = start;
    while (end < s.size() && isRefChar(s[end])) ++end;
    // Text with no name after the dollar, such as "$ cost" or "${}", or a brace left unclosed, as
    // in "${A", is not a reference.
    if (end == start || (braced && (end == s.size() || s[end] != '}'))) {
      out += '$';  // not a reference: keep it as written
      ++i;
      continue;
    }
    out += lookup(s.substr(start, end - start));
    i = braced ? end + 1 : end;
  }
  return out;
}

class Parser {
 public:
  explicit Parser(std::string_view src) : src_(src) {}

  // Leading whitespace, newlines included, is skipped before each statement. vars always holds the
  // latest value of each name, while entries keeps every definition in order.
  Result<DotenvEntries> run() {
    DotenvEntries entries;
    Vars vars;
    while (true) {
      while (pos_ < src_.size() && isSpace(src_[pos_])) ++pos_;
      if (pos_ == src_.size()) break;
      if (src_[pos_] == '#') {
        pos_ = lineEnd(src_, pos_);
        continue;
      }
      auto entry = statement(vars);
      if (!entry) return Fail(std::move(entry.error()));
      vars.insert_or_assign(entry->first, entry->second);
      entries.push_back(std::move(*entry));
    }
    return entries;
  }

 private:
  // Counts the newlines before the current position, so the error names the line where parsing
  // stopped.
  std::unexpected<Error> fail(std::string_view what) const {
    auto line = std::count(src_.begin(), src_.begin() + static_cast<std::ptrdiff_t>(pos_), '\n') + 1;
    return Fail("line " + std::to_string(line) + ": " + std::string(what));
  }

  void skipExport() {
    constexpr std::string_view kExport = "export";
    std::string_view rest = src_.substr(pos_);
    // "export" is a keyword only when a blank follows it, so "exportA=1" defines exportA.
    if (!rest.starts_with(kExport) || rest.size() == kExport.size() || !isBlank(rest[kExport.size()])) return;
    std::size_t after = pos_ + kExport.size();
    while (after < src_.size() && isBlank(src_[after])) ++after;
    // "export = x" defines a variable named export.
    if (after < src_.size() && (src_[after] == '=' || src_[after] == ':')) return;
    pos_ = after;
  }

  Result<std::pair<std::string, std::string>> statement(const Vars& vars) {
    skipExport();
    std::size_t eol = lineEnd(src_, pos_);
    std::size_t sep = src_.find_first_of("=:", pos_);
    // The first '=' or ':' ends the name; one found only after the end of the line means this line
    // has none, as in "A\n=1".
    if (sep == std::string_view::npos || sep > eol) return fail("no '=' or ':' after the name");
    std::string_view name = src_.substr(pos_, sep - pos_);
    while (!name.empty() && isBlank(name.front())) name.remove_prefix(1);
    while (!name.empty() && isBlank(name.back())) name.remove_suffix(1);
    if (name.empty()) return fail("empty name");
    if (!std::all_of(name.begin(), name.end(), isNameChar)) return fail("invalid character in name");

    pos_ = sep + 1;
    while (pos_ < src_.size() && isBlank(src_[pos_])) ++pos_;
    Result<std::string> value;
    if (pos_ < src_.size() && (src_[pos_] == '\'' || src_[pos_] == '"')) {
      value = quoted(vars);
    } else {
      value = unquoted(sep, eol, vars);
    }
    if (!value) return Fail(std::move(value.error()));
    return std::pair{std::string(name), std::move(*value)};
  }

  Result<std::string> quoted(const Vars& vars) {
    char quote = src_[pos_];
    std::size_t close = findClosingQuote(src_, pos_ + 1, quote);
    if (close == std::string_view::npos) return fail("unclosed quote");
    std::string_view raw = src_.substr(pos_ + 1, close - pos_ - 1);
    std::string value = quote == '\'' ? std::string(raw) : substitute(unescapeDoubleQuoted(raw), vars);
    pos_ = close + 1;
    // After the closing quote only blanks and a comment may follow. Anything else (A="x"y,
    // A="x" "y") is most likely a typo, and guessing which part was meant would hide it.
    while (pos_ < src_.size() && src_[pos_] != '\n' && isSpace(src_[pos_])) ++pos_;
    if (pos_ < src_.size() && src_[pos_] == '#') pos_ = lineEnd(src_, pos_);
    if (pos_ < src_.size() && src_[pos_] != '\n') return fail("text after closing quote");
    return value;
  }

  Result<std::string> unquoted(std::size_t sep, std::size_t eol, const Vars& vars) {
    // The last " #" of the line starts the comment, so the value itself may hold " # ".
    std::size_t end = eol;
    // The loop stops before i - 2 reaches the separator, so the '#' needs a blank after the
    // separator. In "B=#c" the hash stays in the value. In "A= # x" the blank at 2 and '#' at 3
    // give end = 3, which is not past the value start, so the value is empty.
    for (std::size_t i = eol; i > sep + 2; --i) {
      if (src_[i - 1] == '#' && isBlank(src_[i - 2])) {
        end = i - 1;
        break;
      }
    }
    std::string_view raw = end > pos_ ? src_.substr(pos_, end - pos_) : std::string_view{};
    pos_ = eol;
    return substitute(text::TrimChars(raw, text::kAsciiSpace), vars);
  }

  std::string_view src_;
  std::size_t pos_ = 0;
};

Error systemError(std::string_view what, int err) { return Error(std::string(what) + ": " + std::strerror(err)); }

// A read interrupted by a signal is retried. errno is saved before close, which may change it. A
// directory opens but fails on read.
Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(systemError("opening " + path, errno));
  std::string content;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return Fail(systemError("reading " + path, err));
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

// Collects the names before any are set, so a name the file defines twice is applied both times. A
// variable set to empty still counts as present.
std::set<std::string, std::less<>> presentNames() {
  std::set<std::string, std::less<>> names;
  for (char** env = ::environ; env != nullptr && *env != nullptr; ++env) {
    std::string_view entry = *env;
    names.emplace(entry.substr(0, entry.find('=')));
  }
  return names;
}

}  // namespace

Result<DotenvEntries> ParseDotenv(std::string_view content) {
  std::string text = normalizeNewlines(content);
  return Parser(text).run();
}

Status LoadDotenv(const std::string& path) {
  auto content = readFile(path);
  if (!content) return Fail(std::move(content.error()));
  auto entries = ParseDotenv(*content);
  // Parse errors are prefixed with the file path; read errors already name it.
  if (!entries) return Fail(Wrap(path, std::move(entries.error())));
  auto present = presentNames();
  Status result;
  // Applied in file order with overwrite, so a name defined twice ends with its later value.
  for (const auto& [name, value] : *entries) {
    if (present.contains(name)) continue;
    // A failed setenv records only the first error and goes on with the remaining entries.
    if (::setenv(name.c_str(), value.c_str(), 1) != 0 && result) result = Fail(systemError("setting " + name, errno));
  }
  return result;
}

}  // namespace lexgraph::config
