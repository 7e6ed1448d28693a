/*
 * Removes the pool_* settings from a connection string in either of its two forms and keeps
 * everything else byte for byte. StripPoolParams picks the URL form by its scheme prefix and
 * filters the query parameters. Otherwise it walks the key = value pairs and copies each pair,
 * together with the separators before it, unless its key starts with pool_.
 */
#include "internal/db/conninfo.hpp"

namespace lexgraph::db {
namespace {

bool isSeparator(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Only the part after '?' is split on '&'. The first kept part is written with '?' and each later
// one with '&', so dropping the leading parameter still leaves a well-formed query. A bare
// trailing '?' disappears because the empty query adds nothing.
std::string stripFromUrl(std::string_view url) {
  auto q = url.find('?');
  if (q == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, q));
  std::string_view query = url.substr(q + 1);
  char sep = '?';
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    if (!part.starts_with("pool_")) {
      out.push_back(sep);
      out.append(part);
      sep = '&';
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

// key = value pairs; values may be single-quoted with backslash escapes.
std::string stripFromPairs(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  const auto skipSeparators = [&] {
    while (i < s.size() && isSeparator(s[i])) ++i;
  };
  while (i < s.size()) {
    std::size_t start = i;
    skipSeparators();
    std::size_t keyStart = i;
    while (i < s.size() && s[i] != '=' && !isSeparator(s[i])) ++i;
    std::string_view key = s.substr(keyStart, i - keyStart);
    skipSeparators();
    if (i < s.size() && s[i] == '=') {
      ++i;
      skipSeparators();
      bool quoted = i < s.size() && s[i] == '\'';
      if (quoted) ++i;
      while (i < s.size() && (quoted ? s[i] != '\'' : !isSeparator(s[i]))) {
        // A backslash skips the character after it, so an escaped quote or space stays inside the
        // value.
        i += (s[i] == '\\' && i + 1 < s.size()) ? 2 : 1;
      }
      if (quoted && i < s.size()) ++i;
    }
    // The slice begins at start, before the leading separators. Dropping the first pair therefore
    // keeps the next pair's space: "pool_max_conns=50 host=h" becomes " host=h".
    if (!key.starts_with("pool_")) out.append(s.substr(start, i - start));
    if (i == start) ++i;  // never stall on malformed input; libpq reports it
  }
  return out;
}

}  // namespace

std::string StripPoolParams(std::string_view conninfo) {
  if (conninfo.starts_with("postgres://") || conninfo.starts_with("postgresql://")) return stripFromUrl(conninfo);
  return stripFromPairs(conninfo);
}

}  // namespace lexgraph::db
