#pragma once
// Statement text that outlives every coroutine it is handed to. A statement is a string
// literal, or a text assembled once from fixed pieces and kept until the process exits, so
// no caller can hand the pool a view of a temporary.
#include <cstddef>
#include <string_view>

#include "internal/db/codec.hpp"

namespace lexgraph::db {

class Statement {
 public:
  // Only a literal (or another array of static storage) is a constant expression here. A
  // line break that opens the text (a raw literal begun on a line of its own) is dropped.
  template <std::size_t N>
  consteval Statement(const char (&text)[N])
      : text_(text + (text[0] == '\n' ? 1 : 0), N - 1 - (text[0] == '\n' ? 1 : 0)) {}

  // A statement whose best plan depends on its parameters' values (how frequent a search
  // term is): it is sent unnamed and planned for every run, instead of being prepared once
  // per connection with a generic plan.
  template <std::size_t N>
  static consteval Statement PlannedPerRun(const char (&text)[N]) {
    Statement s(text);
    s.planPerRun_ = true;
    return s;
  }

  // Interns a text assembled at run time. Each distinct text stays until exit, so only a
  // bounded family may come through here, built once (the star search's forms).
  static Statement Assembled(std::string_view text);

  std::string_view Text() const { return text_; }
  bool PlanPerRun() const { return planPerRun_; }

 private:
  struct Interned {};
  Statement(Interned, std::string_view text) : text_(text) {}
  std::string_view text_;
  bool planPerRun_ = false;
};

// A statement with its parameters, as one of several sent together.
struct Query {
  Statement sql;
  Params params;
};

}  // namespace lexgraph::db
