/*
 * Interns statement texts built at run time in one process-wide set under a mutex; equal texts
 * share one stored copy, and each returned Statement views it.
 */
#include "internal/db/statement.hpp"

#include <mutex>
#include <set>
#include <string>

namespace lexgraph::db {

Statement Statement::Assembled(std::string_view text) {
  static std::mutex mu;
  static std::set<std::string, std::less<>> texts;  // nodes never move: views stay valid
  std::lock_guard lock(mu);
  auto it = texts.find(text);
  if (it == texts.end()) it = texts.emplace(text).first;
  return Statement(Interned{}, *it);
}

}  // namespace lexgraph::db
